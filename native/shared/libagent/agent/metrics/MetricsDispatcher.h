#pragma once

#include <agent/communication/Message.h>
#include <agent/metrics/IMetricsDispatcher.h>
#include <basics/logging/DebugLogger.h>

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace agent::metrics {

/// The timeseries dispatcher: a periodic task of the centre calls the module's measure
/// function once per sampling interval and, at the end of each sending period, turns the
/// series' aggregates into one message. Periods stay on the grid the first call set.
///
/// The centre may outlive the dispatcher: the task reaches it through a link that the
/// destructor cuts, after waiting for a call that runs; from then on the task sends nothing.
/// A measure function must not destroy its own dispatcher.
///
/// Locks: one spin word guards the registry (and the managed map of the derived class) and is
/// held while a message is composed; the measure function runs without it, so a slow
/// measurement never holds up addTimeSeries or removeTimeSeries of another thread. The
/// sampling state is touched only by the centre's task thread (and before the task exists).
class MetricsDispatcher : public IMetricsDispatcher {
public:
    /// The message kind of a dispatcher, by behaviour and sendAgentMessages.
    enum class Kind {
        AGENT_TIMESERIES,
        PLUGIN_TIMESERIES,
        AGENT_MEASUREMENTS,
        PLUGIN_MEASUREMENTS
    };

    explicit MetricsDispatcher(std::string name);
    ~MetricsDispatcher() override;
    MetricsDispatcher(const MetricsDispatcher&) = delete;
    MetricsDispatcher& operator=(const MetricsDispatcher&) = delete;

    const std::string& getName() const override { return m_name; }
    void setDebugProperty(const util::RuntimeBooleanProperty* property) override;
    void init(const MetricsDispatcherOptions& options, IAgentModule* agent) override;
    void init(const MetricsDispatcherOptions& options, util::RuntimeConfig& runtimeConfig,
              util::Log* log, MeasuringClock& measuringClock, util::IClockProvider& clusterClock,
              communication::PeriodicMessageCenter& center, std::uint64_t osiEntityId,
              std::uint64_t pgiId) override;
    std::uint64_t getSamplingInterval() const override { return m_samplingIntervalMs; }
    std::uint64_t getSendingInterval() const override { return m_sendingIntervalMs; }
    void startSampling(const MeasureFnPtr& measure) override;
    TimeSeriesObjectHandle addTimeSeries(const TimeSeriesObject::Options& options) override;
    void removeTimeSeries(const TimeSeriesObjectHandle& handle) override;
    osapi::IClock::time_point now() const override;

    /// One sampling call, as the periodic task makes it: the message to send, or null.
    ProtobufCMessage* onSampleCallback(Kind kind, communication::MessageAllocator& allocator);

    /// Closes the open period at once, as the centre's shutdown asks: its message, or null
    /// when no sampling call came since the last closing. Same thread rules as onSampleCallback.
    ProtobufCMessage* closeOpenPeriod(Kind kind, communication::MessageAllocator& allocator);

    /// "{name: ..., options: ..., metricsCount:N}".
    std::string toString() const;

    template <class M>
    void composeTimeSeriesMsg(communication::UnpackedMessagePointer<M>& message, std::int64_t t,
                              communication::MessageAllocator& allocator);
    template <class M>
    void composeMeasurementMsg(communication::UnpackedMessagePointer<M>& message, std::int64_t t,
                               communication::MessageAllocator& allocator);

protected:
    /// Cuts the periodic task's link to this dispatcher, waiting for a call that runs; the
    /// derived class's destructor calls it first, before its own part goes. Idempotent.
    void detachFromCenter() noexcept;
    /// The registry's lock word; the managed dispatcher guards its map with it too.
    std::int32_t& lockWord() noexcept { return m_lock; }
    TimeSeriesObjectHandle addTimeSeriesNoLock(const TimeSeriesObject::Options& options);
    void removeTimeSeriesNoLock(const TimeSeriesObjectHandle& handle);
    /// The debug log while the debug property is on, else null.
    util::Log* debugLog() const;

private:
    static constexpr std::int64_t UNSET = std::numeric_limits<std::int64_t>::max();

    /// The periodic task's way to its dispatcher; null once the dispatcher is gone.
    struct TaskLink {
        std::mutex mutex;
        MetricsDispatcher* dispatcher = nullptr;
    };

    ProtobufCMessage* closeSamplingInterval(Kind kind, std::int64_t t,
                                            communication::MessageAllocator& allocator,
                                            util::Log* debug);
    ProtobufCMessage* compose(Kind kind, std::int64_t t,
                              communication::MessageAllocator& allocator);
    void resetSamplingInterval(bool withSeries);

    mutable std::int32_t m_lock = 0;
    mutable std::int32_t m_debugWord = 0;
    basics::logging::DebugLogger<util::RuntimeBooleanProperty> m_debugLogger{
        nullptr, util::RuntimeBooleanProperty()};
    std::uint32_t m_samplingCallCount = 0;
    MeasuringClock* m_measuringClock = nullptr;
    util::IClockProvider* m_clusterClock = nullptr;
    communication::PeriodicMessageCenter* m_center = nullptr;
    std::uint64_t m_osiEntityId = 0;
    std::uint64_t m_pgiId = 0;
    MeasureFnPtr m_measure;
    std::set<TimeSeriesObjectHandle> m_registry;
    std::int64_t m_intervalStart = 0;
    std::int64_t m_intervalDuration = UNSET;
    MetricsDispatcherOptions m_options;
    std::string m_name;
    std::uint64_t m_samplingIntervalMs = 0;
    std::uint64_t m_sendingIntervalMs = 0;
    util::RuntimeBooleanProperty m_vornV2Enabled;
    util::Log* m_log = nullptr;
    /// Shared with the registered task; set by startSampling.
    std::shared_ptr<TaskLink> m_taskLink;
};

} // namespace agent::metrics
