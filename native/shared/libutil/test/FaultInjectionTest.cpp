/*
 * Checks the two calls that act on a debug flag: one that answers whether the flag is on, and one
 * that throws when it is. Each test builds its own RuntimeConfig, changes the flag there and looks
 * at the returned answer, the exception and the captured log lines. No flag state is shared
 * between tests, so they can run in any order.
 */
#include <util/FaultInjection.h>
#include <util/InjectedFaultException.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using threadtest::CapturingLog;
using util::Log;
using util::RuntimeConfig;

constexpr util::RuntimePropertyDefinition<bool> kFlag{"debugFaultInjectionTestFlagNative", false};

// Spells out the flag's name instead of taking it from kFlag, as the exception text below does
// too, so renaming the flag means changing all three.
constexpr const char* kWarning = "Fault injection debug flag 'debugFaultInjectionTestFlagNative' "
                                 "is enabled.";

// Writes at the highest priority both ways, so a later call with false replaces an earlier true.
void switchFlag(RuntimeConfig& config, bool on)
{
    config.setBoolean(kFlag, on, RuntimeConfig::PRIORITY_HIGHEST, false);
}

TEST(UtilFaultInjection, FlagOffByDefaultDoesNothing)
{
    RuntimeConfig config;
    // The finest level lets every message through, so an empty capture proves that nothing was
    // logged.
    CapturingLog log(Log::LEVEL_FINEST);
    EXPECT_FALSE(util::isDebugFlagEnabled(&log, config, kFlag));
    EXPECT_NO_THROW(util::injectExceptionIfDebugFlag(&log, config, kFlag));
    EXPECT_TRUE(log.lines().empty());
    // The query registers the flag with its default.
    EXPECT_TRUE(config.hasBoolean(kFlag.name));
}

TEST(UtilFaultInjection, WarningAndThrowFollowTheLogLevel)
{
    // A warning is expected only when a log is given and its level admits warnings. In the last
    // row the capture would accept the message, but null is passed in its place, and the throw
    // must still happen.
    const struct {
        const char* name;
        int logLevel;
        bool withLog;
        bool warned;
    } cases[] = {
        {"log at warning", Log::LEVEL_WARNING, true, true},
        {"log at finest", Log::LEVEL_FINEST, true, true},
        {"log at severe", Log::LEVEL_SEVERE, true, false},
        {"log off", Log::LEVEL_NONE, true, false},
        {"no log", Log::LEVEL_FINEST, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeConfig config;
        switchFlag(config, true);
        CapturingLog log(c.logLevel);
        Log* target = c.withLog ? &log : nullptr;

        EXPECT_TRUE(util::isDebugFlagEnabled(target, config, kFlag));
        EXPECT_EQ(log.lines().size(), c.warned ? 1u : 0u);

        try {
            util::injectExceptionIfDebugFlag(target, config, kFlag);
            ADD_FAILURE() << "nothing thrown";
        } catch (const util::InjectedFaultException& e) {
            EXPECT_EQ(e.getMessage(),
                      "Injected fault for debug flag 'debugFaultInjectionTestFlagNative'.");
            const std::string what = e.what();
            // rfind with start position 0 can match only at the beginning, so this is a prefix
            // test.
            EXPECT_EQ(what.rfind("InjectedFaultException: Injected fault", 0), 0u) << what;
            EXPECT_NE(what.find("injectExceptionIfDebugFlag"), std::string::npos) << what;
        }
        // Not throttled: every call that finds the flag on warns again.
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.warned ? 2u : 0u);
        for (const auto& line : lines) {
            EXPECT_EQ(line.text, kWarning);
            EXPECT_EQ(line.level, Log::LEVEL_WARNING);
        }
    }
}

TEST(UtilFaultInjection, FlagIsReadAnewAtEveryCall)
{
    // One configuration goes through off, on and off again; an answer remembered from the first
    // query would fail the later steps.
    RuntimeConfig config;
    EXPECT_FALSE(util::isDebugFlagEnabled(nullptr, config, kFlag));
    switchFlag(config, true);
    EXPECT_THROW(util::injectExceptionIfDebugFlag(nullptr, config, kFlag),
                 util::InjectedFaultException);
    switchFlag(config, false);
    EXPECT_NO_THROW(util::injectExceptionIfDebugFlag(nullptr, config, kFlag));
    EXPECT_FALSE(util::isDebugFlagEnabled(nullptr, config, kFlag));
}

TEST(UtilFaultInjection, FlagSetBeforeRegistrationKeepsItsValue)
{
    // The configuration may name the flag before any code asked for it.
    RuntimeConfig config;
    // Set by name alone, before the definition is seen: registration with the default false must
    // not overwrite this true.
    config.setBoolean(kFlag.name, true, RuntimeConfig::PRIORITY_OPTION, false);
    EXPECT_TRUE(util::isDebugFlagEnabled(nullptr, config, kFlag));
}

} // namespace
