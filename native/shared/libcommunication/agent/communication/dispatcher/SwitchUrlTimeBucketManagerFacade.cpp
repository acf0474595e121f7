/*
 * Holds the URL switching back by sleeping until the time buckets allow the next pass or test.
 * waitForUrlList() re-reads the bucket text, waits for the previous interval to end and starts a
 * new one; waitForSingleUrl() does the same with the buckets already in place. Both work on one
 * manager, so they share the current bucket, and reset() puts it back to the first. The first wait
 * of each kind after a reset returns without sleeping, as no interval is running yet.
 */
#include <agent/communication/dispatcher/SwitchUrlTimeBucketManagerFacade.h>

#include <agent/Configuration.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <util/RuntimeConfig.h>

#include <chrono>
#include <exception>
#include <thread>

namespace agent::communication::dispatcher {

namespace timebucketfacade {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::int64_t NANOS_PER_MILLI = 1'000'000;

} // namespace timebucketfacade

using Kind = SwitchUrlTimeBucketManager::IntervalKind;
using detail::logAt;
using util::Log;

SwitchUrlTimeBucketManagerFacade::SwitchUrlTimeBucketManagerFacade(
    const osapi::IClock* clock, util::Log* log, util::RuntimeConfig& runtimeConfig,
    WaitForOsAgentConnection wait, OsAgentTest osAgentConnected)
    : m_manager(clock), m_log(log),
      m_enabled(runtimeConfig.registerBoolean("debugEnableSwitchUrlTimeBucketsNative", false)),
      m_bucketText(runtimeConfig.registerString("communication.switchUrl.timebuckets", "")),
      m_osAgentCheckIntervalSeconds(
          runtimeConfig.registerInteger("optionOsAgentConnectedCheckIntervalNative", 0)),
      m_debugLog(runtimeConfig.registerBoolean("debugLogSwitchUrlTimeBucketsNative", false)),
      m_sleep([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); })
{
    m_manager.resetTimes();
    // Without this the test stays empty, which osAgentConnected() treats as not connected, so
    // URL-list waits are not cut short.
    if (wait.get()) {
        m_osAgentConnected = osAgentConnected
                                 ? std::move(osAgentConnected)
                                 : OsAgentTest([] { return agent::isOsAgentConnected() == 1; });
    }
    configure();
}

bool SwitchUrlTimeBucketManagerFacade::debugLog() const
{
    return m_debugLog.get() && Log::isLoggable(m_log, Log::LEVEL_DEBUG);
}

bool SwitchUrlTimeBucketManagerFacade::configure()
{
    try {
        std::vector<SwitchUrlTimeBucketManager::Bucket> buckets =
            SwitchUrlTimeBucketManager::parse(m_bucketText.get());
        // Both values are taken before the list is moved into the manager.
        const bool empty = buckets.empty();
        const std::string text = SwitchUrlTimeBucketManager::describe(buckets);
        // Logging only on a change keeps the repeated call before each switch pass quiet.
        if (m_manager.setBuckets(std::move(buckets))) {
            if (empty) {
                logAt(m_log, Log::LEVEL_INFO,
                      "SwitchUrlTimeBuckets: agent runtime flag "
                      "debugEnableSwitchUrlTimeBucketsNative is set, but no time buckets are "
                      "specified / communication.switchUrl.timebuckets is empty => not enabling "
                      "switchUrlTimeBuckets.");
            } else if (debugLog()) {
                logAt(m_log, Log::LEVEL_DEBUG,
                      "SwitchUrlTimeBuckets: initialized SwitchUrlTimeBucketManager with "
                      "buckets: {}",
                      text);
            }
        }
        return true;
    } catch (const std::exception& e) {
        // Clearing the list keeps older buckets from staying in force; without buckets,
        // waitForSingleUrl() does not sleep either.
        m_manager.setBuckets({});
        logAt(m_log, Log::LEVEL_WARNING,
              "Error setting switch-url time buckets: {} => not enabling switchUrlTimeBuckets",
              e.what());
        return false;
    }
}

bool SwitchUrlTimeBucketManagerFacade::osAgentConnected()
{
    const int seconds = m_osAgentCheckIntervalSeconds.get();
    // The order matters: osAgentCheckDue() records the time when it says yes, so it is asked only
    // if a test exists and the interval is positive. The test itself then runs at most once per
    // interval, not on every 100 ms round. With the default of 0 seconds it never runs.
    return m_osAgentConnected && seconds > 0 &&
           m_manager.osAgentCheckDue(static_cast<std::int64_t>(seconds) *
                                     timebucketfacade::NANOS_PER_SECOND) &&
           m_osAgentConnected();
}

void SwitchUrlTimeBucketManagerFacade::waitForUrlList(SwitchUrlReason reason,
                                                      const std::atomic<bool>& stop)
{
    // Configuring here, before each pass, makes a changed bucket text take effect without a
    // restart.
    if (!m_enabled.get() || !configure()) {
        return;
    }
    if (m_manager.intervalStarted(Kind::URL_LIST)) {
        if (debugLog()) {
            logAt(m_log, Log::LEVEL_DEBUG,
                  "SwitchUrlTimeBuckets: waiting {}ms until previous urlListInterval elapses",
                  m_manager.remaining(Kind::URL_LIST) / timebucketfacade::NANOS_PER_MILLI);
        }
        // With a 60 s list interval, a pass asked for 20 s after the previous start sleeps for
        // about 40 s. The conditions are tested before each sleep, so a raised stop flag is
        // noticed after at most one more sleep.
        while (!m_manager.intervalElapsed(Kind::URL_LIST) && !osAgentConnected() && !stop.load()) {
            m_sleep();
        }
    }
    // Runs after an early end too, so the next pass is measured from here, the moment this one is
    // let go, and not from its end.
    const auto [interval, index] = m_manager.startInterval(Kind::URL_LIST);
    if (debugLog()) {
        logAt(m_log, Log::LEVEL_DEBUG,
              "SwitchUrlTimeBuckets: {} starting new urlListInterval {}s in bucket {}",
              toString(reason), interval / timebucketfacade::NANOS_PER_SECOND, index);
    }
}

void SwitchUrlTimeBucketManagerFacade::waitForSingleUrl(const std::string& url,
                                                        const std::atomic<bool>& stop)
{
    if (!m_enabled.get()) {
        return;
    }
    if (m_manager.intervalStarted(Kind::SINGLE_URL)) {
        if (debugLog()) {
            logAt(m_log, Log::LEVEL_DEBUG,
                  "SwitchUrlTimeBuckets: waiting {}ms until previous singleUrlIntervalStarted "
                  "elapses",
                  m_manager.remaining(Kind::SINGLE_URL) / timebucketfacade::NANOS_PER_MILLI);
        }
        // Unlike the URL-list wait, this one does not ask for the OS agent; only elapsed time or
        // the stop flag ends it.
        while (!m_manager.intervalElapsed(Kind::SINGLE_URL) && !stop.load()) {
            m_sleep();
        }
    }
    const auto [interval, index] = m_manager.startInterval(Kind::SINGLE_URL);
    if (debugLog()) {
        logAt(m_log, Log::LEVEL_DEBUG,
              "SwitchUrlTimeBuckets: {} starting new singleUrlInterval {}s in bucket {}", url,
              interval / timebucketfacade::NANOS_PER_SECOND, index);
    }
}

void SwitchUrlTimeBucketManagerFacade::reset()
{
    if (debugLog()) {
        logAt(m_log, Log::LEVEL_DEBUG,
              "SwitchUrlTimeBuckets: resetting SwitchUrlTimeBucketManager");
    }
    // The buckets themselves stay, so the next wait needs no new configuration to start over in
    // the first one.
    m_manager.resetTimes();
}

} // namespace agent::communication::dispatcher
