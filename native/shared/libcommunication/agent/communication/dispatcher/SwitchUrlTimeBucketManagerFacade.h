#pragma once

// What the URL switching asks of the time buckets: wait before a switch pass and before each
// single URL test, and start over after a success. Off unless
// "debugEnableSwitchUrlTimeBucketsNative" is set; every wait goes in 100 ms sleeps that watch
// the caller's stop flag.

#include <agent/communication/dispatcher/SwitchUrlReason.h>
#include <agent/communication/dispatcher/SwitchUrlTimeBucketManager.h>
#include <basics/typed/strong/Type.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <functional>
#include <string>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::communication::dispatcher {

struct WaitForOsAgentConnectionTag {};
/// Whether a URL-list wait ends early once the operating-system agent is connected.
using WaitForOsAgentConnection = basics::typed::strong::Type<WaitForOsAgentConnectionTag, bool>;

class SwitchUrlTimeBucketManagerFacade {
public:
    using SleepFunction = std::function<void()>;
    /// Whether the operating-system agent is connected.
    using OsAgentTest = std::function<bool()>;

    /// The OS agent test is used only when wait is true; without one, the OS agent counts as
    /// connected when its process configuration says so (agent::isOsAgentConnected() is 1).
    /// Reads the configuration once.
    SwitchUrlTimeBucketManagerFacade(const osapi::IClock* clock, util::Log* log,
                                     util::RuntimeConfig& runtimeConfig,
                                     WaitForOsAgentConnection wait,
                                     OsAgentTest osAgentConnected = {});
    SwitchUrlTimeBucketManagerFacade(SwitchUrlTimeBucketManagerFacade&&) = default;
    SwitchUrlTimeBucketManagerFacade& operator=(SwitchUrlTimeBucketManagerFacade&&) = delete;

    void waitForUrlList(SwitchUrlReason reason, const std::atomic<bool>& stop);
    void waitForSingleUrl(const std::string& url, const std::atomic<bool>& stop);
    void reset();
    /// Applies "communication.switchUrl.timebuckets"; false (and no buckets) when it is faulty.
    bool configure();

    /// Replaces the 100 ms sleep (tests move a fake clock in it).
    void setSleepFunction(SleepFunction sleep) { m_sleep = std::move(sleep); }
    SwitchUrlTimeBucketManager& manager() noexcept { return m_manager; }

private:
    bool debugLog() const;
    bool osAgentConnected();

    SwitchUrlTimeBucketManager m_manager;
    util::Log* m_log;
    util::RuntimeBooleanProperty m_enabled;
    util::RuntimeStringProperty m_bucketText;
    util::RuntimeIntegerProperty m_osAgentCheckIntervalSeconds;
    util::RuntimeBooleanProperty m_debugLog;
    SleepFunction m_sleep;
    OsAgentTest m_osAgentConnected;
};

} // namespace agent::communication::dispatcher
