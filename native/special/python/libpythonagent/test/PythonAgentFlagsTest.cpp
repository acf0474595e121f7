#include <technology/python/PythonAgentFlags.h>

#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace pythonagentflagstest {

namespace tp = technology::python;

/// One line of the reference table that the Python harness reads too: name, type, default.
struct ExpectedFlag {
    std::string name;
    std::string type;
    std::string defaultText;
};

std::vector<ExpectedFlag> readReferenceTable()
{
    std::ifstream in(ZQ_PYTHON_AGENT_FLAGS_TABLE);
    std::vector<ExpectedFlag> table;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ExpectedFlag flag;
        std::getline(fields, flag.name, '\t');
        std::getline(fields, flag.type, '\t');
        std::getline(fields, flag.defaultText, '\t');
        table.push_back(flag);
    }
    return table;
}

/// What the store holds for a name, read back without the flags: registering again returns the
/// existing cell and keeps its value and first default.
std::string storedValueText(util::RuntimeConfig& store, const ExpectedFlag& flag)
{
    if (flag.type == "bool") {
        if (!store.hasBoolean(flag.name)) {
            return "<no boolean>";
        }
        return store.registerBoolean(flag.name, flag.defaultText != "true").get() ? "true"
                                                                                  : "false";
    }
    if (!store.hasInteger(flag.name)) {
        return "<no integer>";
    }
    return std::to_string(store.registerInteger(flag.name, -12345).get());
}

TEST(PythonAgentFlags, EveryPropertyIsRegisteredInOrderWithItsTypeAndDefault)
{
    const std::vector<ExpectedFlag> table = readReferenceTable();
    ASSERT_EQ(table.size(), 123U);
    ASSERT_EQ(tp::PythonAgentFlags::COUNT, table.size());

    util::RuntimeConfig store;
    const auto flags = tp::PythonAgentFlags::create(store);

    std::size_t index = 0;
    flags->forEach([&](const auto& descriptor, const auto& handle) {
        ASSERT_LT(index, table.size());
        const ExpectedFlag& expected = table[index++];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(descriptor.name, expected.name);
        using Value = std::decay_t<decltype(handle.get())>;
        const std::string type = std::is_same_v<Value, bool> ? "bool" : "int";
        EXPECT_EQ(type, expected.type);
        std::string handleText;
        if constexpr (std::is_same_v<Value, bool>) {
            handleText = handle.get() ? "true" : "false";
        } else {
            handleText = std::to_string(handle.get());
        }
        EXPECT_EQ(handleText, expected.defaultText);
    });
    EXPECT_EQ(index, table.size());

    // Read back by name and type from the store alone.
    for (const ExpectedFlag& expected : table) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(storedValueText(store, expected), expected.defaultText);
    }
}

TEST(PythonAgentFlags, HandlesFollowTheStoreAndOutliveIt)
{
    auto store = std::make_unique<util::RuntimeConfig>();
    const auto flags = tp::PythonAgentFlags::create(*store);
    ASSERT_EQ(flags->optionPythonStackSamplingAmbientSampleRateMillis.get(), 1000);
    ASSERT_TRUE(flags->optionPythonEnableHttpClientHooking.get());

    // A server update reaches every holder of the flags at its next read.
    util::RuntimeConfig::PropertyValues update;
    update.booleanMap["debugPythonLogMetrics"] = true;
    update.longMap["sensor.stringTruncationLimit.webrequest"] = 40;
    store->apply(update, util::RuntimeConfig::ApplyMode::MERGE,
                 util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    EXPECT_TRUE(flags->debugPythonLogMetrics.get());
    EXPECT_EQ(flags->sensorStringTruncationLimitWebrequest.get(), 40);

    // Replacing the configuration brings the compiled defaults back.
    store->apply({}, util::RuntimeConfig::ApplyMode::REPLACE,
                 util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG, false);
    EXPECT_FALSE(flags->debugPythonLogMetrics.get());
    EXPECT_EQ(flags->sensorStringTruncationLimitWebrequest.get(), 250);

    store.reset();
    EXPECT_EQ(flags->sensorStringTruncationLimitWebrequest.get(), 250);
    EXPECT_TRUE(flags->optionPythonEnableHttpClientHooking.get());
}

TEST(PythonAgentFlags, AValueSetBeforeRegistrationIsKept)
{
    // A value the configuration wrote before the agent registered its flags (an option read at
    // start-up) must not be reset to the default by the registration.
    util::RuntimeConfig store;
    store.setInteger("optionPythonStackSamplingFrameReadLimit", 77,
                     util::RuntimeConfig::PRIORITY_OPTION, false);
    store.setBoolean("debugPythonDisableHeapMetrics", true, util::RuntimeConfig::PRIORITY_OPTION,
                     false);
    const auto flags = tp::PythonAgentFlags::create(store);
    EXPECT_EQ(flags->optionPythonStackSamplingFrameReadLimit.get(), 77);
    EXPECT_TRUE(flags->debugPythonDisableHeapMetrics.get());

    // Two flag sets on one store share the cells.
    const auto second = tp::PythonAgentFlags::create(store);
    store.setInteger("optionPythonStackSamplingFrameReadLimit", 5,
                     util::RuntimeConfig::PRIORITY_HIGHEST, false);
    EXPECT_EQ(second->optionPythonStackSamplingFrameReadLimit.get(), 5);
    EXPECT_EQ(flags->optionPythonStackSamplingFrameReadLimit.get(), 5);
}

} // namespace pythonagentflagstest
