/*
 * Checks two small utilities: a reference to an integer setting that reads the current value on
 * demand, and ASCII lower-casing by pointer and length. The setting tests register a name in a
 * RuntimeConfig, write to it through setInteger and read it back through SettingRef, once on a
 * single thread and once with a writer running beside the reader.
 */
#include <util/CaseFolding.h>
#include <util/RuntimeConfig.h>
#include <util/SettingRef.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using util::RuntimeConfig;

TEST(SettingRef, SeesLaterChangesAtTheNextRead)
{
    RuntimeConfig config;
    const util::SettingRef ref(config.registerInteger("debugTimerTaskProfilingIntervalNative", 6));
    // The copy is taken before the write below, so reading 42 from it shows that copies follow the
    // registered cell and hold no snapshot of 6.
    const util::SettingRef copy = ref;
    EXPECT_EQ(ref.get(), 6);

    config.setInteger("debugTimerTaskProfilingIntervalNative", 42,
                      RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    EXPECT_EQ(ref.get(), 42);
    EXPECT_EQ(copy.get(), 42);

    // A second registration hands out the same cell.
    const util::SettingRef again(
        config.registerInteger("debugTimerTaskProfilingIntervalNative", 1));
    config.setInteger("debugTimerTaskProfilingIntervalNative", -7,
                      RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    EXPECT_EQ(again.get(), -7);
    EXPECT_EQ(ref.get(), -7);
}

TEST(SettingRef, ReadersNeverSeeATornValue)
{
    RuntimeConfig config;
    const util::SettingRef ref(config.registerInteger("settingRefTornNative", 0));
    // A and B have no half in common: the high half of B joined to the low half of A would read as
    // 0xffffffff, which the loop below counts as bad.
    constexpr int A = 0x0000ffff;
    constexpr int B = static_cast<int>(0xffff0000u);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            config.setInteger("settingRefTornNative", (i & 1) ? A : B,
                              RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
        }
        stop = true;
    });
    int bad = 0;
    while (!stop) {
        const int value = ref.get();
        // 0 is accepted because the reader may run before the first write and see the registered
        // value.
        bad += (value != 0 && value != A && value != B) ? 1 : 0;
    }
    // The lambda captures locals by reference, and destroying a joinable std::thread terminates
    // the process, so the join must come before the end of the scope.
    writer.join();
    EXPECT_EQ(bad, 0);
}

TEST(CaseFoldingToLowerAscii, FoldsOnlyAsciiLetters)
{
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"MiXeD-Case_123", "mixed-case_123"},
        {"", ""},
        {"\xC3\x84", "\xC3\x84"},                         // Ä in UTF-8 stays
        {"@[`{AZaz", "@[`{azaz"},                         // the neighbours of A-Z and a-z stay
        {std::string("A\0B", 3), std::string("a\0b", 3)}, // the length counts, not a NUL
        {"\xC4\xD6", "\xC4\xD6"},                         // Latin-1 capitals stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::toLowerAscii(c.input.data(), c.input.size()), c.expected) << c.input;
    }
    EXPECT_EQ(util::toLowerAscii(nullptr, 0), "");
    // The length wins over the terminator: three of six letters are read.
    EXPECT_EQ(util::toLowerAscii("ABCDEF", 3), "abc");
}

} // namespace
