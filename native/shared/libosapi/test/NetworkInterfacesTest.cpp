/*
 * Lists the network interfaces of the running machine and checks the filters and the values
 * attached to each. The interfaces themselves come from the live system, while speed and byte
 * counters are read below the sys root. The second test therefore first asks for the live names
 * and then writes fixture files for exactly those.
 */
#include <osapi/Info.h>

#include "ThreadTestSupport.h"
#include "OsapiTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(OsapiNetworkInterfacesTest, ListsNoLoopbackAndOnlyValidAddresses)
{
    const osapi::Info info;
    std::map<std::string, osapi::info::NetworkInterface> interfaces;
    // The query must replace the contents of the map, not add to them.
    interfaces["stale"] = {};
    const util::Result result = info.systemNetworkInterfaces({}, false, interfaces);
    ASSERT_TRUE(result.isSuccess()) << result.toString();
    EXPECT_EQ(0U, interfaces.count("stale"));
    EXPECT_EQ(0U, interfaces.count("lo"));
    // A machine with only a loopback interface leaves the map empty, and the loop then checks
    // nothing.
    for (const auto& [name, nic] : interfaces) {
        EXPECT_EQ(name, nic.name);
        EXPECT_EQ(name, nic.alias);
        EXPECT_TRUE(nic.mac.isValid()) << name;
        EXPECT_EQ(nic.hasIo, nic.io.bytesRead.get() != 0 || nic.io.bytesWritten.get() != 0);
    }

    // Excluding every interface leaves none; so does asking for a speed nobody has.
    osapi::FilterRules rules;
    ASSERT_TRUE(rules.parse("", "nic(linux, *)", nullptr));
    // The map still holds the first result, so ending up empty also shows that it is cleared.
    ASSERT_TRUE(info.systemNetworkInterfaces(rules, false, interfaces).isSuccess());
    EXPECT_TRUE(interfaces.empty());
}

TEST(OsapiNetworkInterfacesTest, SpeedAndCountersFromTheSysTree)
{
    std::map<std::string, osapi::info::NetworkInterface> live;
    ASSERT_TRUE(osapi::Info().systemNetworkInterfaces({}, false, live).isSuccess());

    osapitest::ScratchDirectory scratch;
    const std::string sys = scratch.path().string() + "/";
    for (const auto& [name, nic] : live) {
        // The file gives megabits per second: 10000 becomes 10,000,000,000 bits per second.
        osapitest::writeFile(sys + "class/net/" + name + "/speed", "10000\n");
        osapitest::writeFile(sys + "class/net/" + name + "/statistics/rx_bytes", "0\n");
        // With 0 bytes received and 5 sent, one non-zero counter is enough to set hasIo.
        osapitest::writeFile(sys + "class/net/" + name + "/statistics/tx_bytes", "5\n");
    }
    osapi::Info info;
    info.setSysRoot(sys);
    std::map<std::string, osapi::info::NetworkInterface> interfaces;
    ASSERT_TRUE(info.systemNetworkInterfaces({}, true, interfaces).isSuccess());
    EXPECT_EQ(live.size(), interfaces.size());
    for (const auto& [name, nic] : interfaces) {
        EXPECT_EQ(10000000000U, nic.speedBitsPerSecond) << name;
        EXPECT_TRUE(nic.hasIo) << name;
        EXPECT_EQ(5, nic.io.bytesWritten.get());
        // Prepares the next query: -1 is what the kernel writes for an unknown speed, and it has
        // to become 0 rather than wrap to a huge unsigned value.
        osapitest::writeFile(sys + "class/net/" + name + "/speed", "-1\n");
    }
    ASSERT_TRUE(info.systemNetworkInterfaces({}, false, interfaces).isSuccess());
    EXPECT_EQ(live.size(), interfaces.size()) << "kept with speed 0 unless asked";
    for (const auto& [name, nic] : interfaces) {
        EXPECT_EQ(0U, nic.speedBitsPerSecond) << name;
    }
    // The flag asks for a known speed, so interfaces that were kept with speed 0 a moment ago are
    // now all left out.
    ASSERT_TRUE(info.systemNetworkInterfaces({}, true, interfaces).isSuccess());
    EXPECT_TRUE(interfaces.empty());
}

} // namespace
