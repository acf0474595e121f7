#pragma once

#include <agent/IClusterTimeContainer.h>
#include <agent/ISynchronizedClock.h>
#include <util/RuntimeProperty.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

struct Protocols__Messages__Shared__ClusterTimeRequest;
struct Protocols__Messages__Shared__ClusterTimeResponse;

namespace osapi {
class IClock;
} // namespace osapi

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::communication {
class BaseMessageContext;
class MessageAllocator;
} // namespace agent::communication

namespace agent {

/// Cluster time: the server cluster's clock in nanoseconds since the Unix epoch, projected
/// from the agent's local clock through one reference pair (local time, cluster time) taken at
/// the midpoint of a request and its response. A later response moves the reference only when
/// it disagrees with the projection by more than half its request's duration, and the values
/// handed out never decrease while the local clock moves forward. The first reference fires
/// the one-time time-available signal.
class ClusterTimeProvider final : public ISynchronizedClock {
public:
    /// Without a system clock the real-time clock is used (tests give one they can set).
    ClusterTimeProvider(std::shared_ptr<util::Log> log, std::shared_ptr<osapi::IClock> clock,
                        util::RuntimeConfig& runtimeConfig,
                        std::unique_ptr<IClusterTimeContainer> container,
                        std::shared_ptr<osapi::IClock> systemClock = nullptr);
    ~ClusterTimeProvider() override;
    ClusterTimeProvider(const ClusterTimeProvider&) = delete;
    ClusterTimeProvider& operator=(const ClusterTimeProvider&) = delete;

    // util::IClockProvider
    /// Throws util::IllegalStateException "Cluster time is not available yet." (after a
    /// severe line) before the first reference.
    time_point now() const override;
    bool isSynchronized() const override;
    time_point interpolate(os_time_point localTime) const override;

    // agent::ISynchronizedClock
    boost::signals2::connection onTimeAvailable(const TimeAvailableFunction& function) override;
    void sendInitialSyncRequest(communication::dispatcher::DispatcherEasy& dispatcher) override;
    void registerPeriodicSyncRequests(communication::PeriodicMessageCenter& center) override;
    bool isTimeAvailable() const override;
    /// The time word guards the last values handed out, each written whole; the signal word
    /// only a pointer's move.
    void resetLocksAfterFork() noexcept override
    {
        m_timeLock = 0;
        m_signalLock = 0;
    }

    /// The request of one exchange; remembers its creation time as the send time.
    /// OutOfMessageBuffersException when the allocator has no room.
    Protocols__Messages__Shared__ClusterTimeRequest*
    createSyncRequest(communication::MessageAllocator& allocator);
    /// Evaluates the response to the last request created.
    void handleSyncResponse(const communication::BaseMessageContext& response);

    /// The offset (local minus cluster time) last reported; INT64_MAX before the first.
    std::int64_t getLastOffset() const noexcept { return m_lastOffset; }
    IClusterTimeContainer& getContainer() noexcept { return *m_container; }

    /// Cluster time values (milliseconds) this side of the range test.
    static constexpr std::int64_t MAX_CLUSTER_TIME_MS = 9223372036853;

private:
    using Signal = boost::signals2::signal<void()>;

    std::int64_t projectClusterTime(std::int64_t localTime) const;
    void notifyTimeAvailable();
    void traceSync(int level, const char* text, const communication::BaseMessageContext& response,
                   std::int64_t rtt, std::int64_t mid, std::int64_t clusterMs,
                   std::int64_t systemTime, std::optional<std::int64_t> projection) const;

    std::shared_ptr<util::Log> m_log;
    std::shared_ptr<osapi::IClock> m_clock;
    std::shared_ptr<osapi::IClock> m_systemClock;
    util::RuntimeBooleanProperty m_debugClusterTimeNative;
    std::unique_ptr<IClusterTimeContainer> m_container;
    std::int32_t m_signalLock = 0;
    std::unique_ptr<Signal> m_timeAvailableSignal;
    mutable std::int32_t m_timeLock = 0;
    std::int64_t m_requestSendTime = 0;
    std::int64_t m_lastOffset = std::numeric_limits<std::int64_t>::max();
    mutable std::int64_t m_lastClusterTime = std::numeric_limits<std::int64_t>::min();
    mutable std::int64_t m_lastLocalTime = std::numeric_limits<std::int64_t>::min();
};

} // namespace agent
