#pragma once

#include <agent/module/Module.h>
#include <util/ISelfMonitoring.h>
#include <util/LogThrottle.h>

#include <protocols/messages/shared/SelfMonitoringSet.pb-c.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace util {
class Log;
} // namespace util

namespace agent::module {

/// The agent's self-monitoring: components register providers under keys of their own, and
/// every PERIOD_FACTOR base periods of the periodic message centre a task collects what they
/// write into one self-monitoring set for the server, covering the time since the previous one.
/// A provider must not register or unregister providers itself.
class SelfMonitoringModule final : public util::ISelfMonitoring, public Module {
public:
    using SetMessage = Protocols__Messages__Shared__SelfMonitoringSet;

    static constexpr std::uint16_t PERIOD_FACTOR = 30;
    static constexpr std::int64_t FAILURE_LOG_INTERVAL_NANOS = 600'000'000'000;

    /// Requires the server protocol (util::AssertionErrorException otherwise), registers the
    /// periodic task and starts the first timeframe.
    void init(IAgentModule* agent) override;
    /// From now on the task sends nothing; it stays registered.
    void shutdown(IAgentModule* agent) override;

    void registerProvider(std::uint64_t key, Provider provider) override;
    /// Waits for a running collection, so that the key's provider is done when it returns.
    void unregisterProvider(std::uint64_t key) override;

    /// Runs every provider with the sink, in the order of their keys. A provider's
    /// std::exception ends only its own contribution and goes to failureLog (when not null).
    void collect(util::ISelfMonitoringDataSink& sink, util::Log* failureLog);

    /// The task's work: the set of one period, or null when not started, before cluster time
    /// is known or without a time provider. OutOfMessageBuffersException when the set itself
    /// cannot be allocated (the timeframe then stays open); an entry that cannot be allocated
    /// is left out.
    SetMessage* createSelfMonitoringSet(communication::MessageAllocator& allocator);

private:
    /// Milliseconds of the agent's time provider; false (logged once) without one.
    bool timeProviderMillis(std::int64_t& out);

    IAgentModule* m_agent = nullptr;
    std::atomic<bool> m_started{false};
    /// Written by init and by the task thread only.
    std::atomic<std::int64_t> m_timeframeStart{0};
    std::mutex m_providersMutex;
    std::map<std::uint64_t, Provider> m_providers;
    /// Guarded by m_providersMutex.
    util::LogThrottle m_failureThrottle{FAILURE_LOG_INTERVAL_NANOS};
    std::atomic<bool> m_noTimeProviderLogged{false};
};

} // namespace agent::module
