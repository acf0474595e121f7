#pragma once

#include <agent/metrics/MetricsDispatcherOptions.h>
#include <agent/metrics/TimeSeriesObject.h>
#include <osapi/IClock.h>
#include <util/RuntimeProperty.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::communication {
class PeriodicMessageCenter;
} // namespace agent::communication

namespace util {
class IClockProvider;
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::metrics {

/// The clock the dispatchers measure with: the agent's time provider.
using MeasuringClock = osapi::IClock;

/// Drives the timeseries of a module: once per sampling interval it calls the module's
/// measure function, and at the end of a sending period it sends what the series booked.
class IMetricsDispatcher {
public:
    /// Books the module's current values; a returned time replaces the measuring time of the
    /// call (a module that measured with its own time stamp reports it this way).
    using MeasureFnPtr = std::function<std::optional<osapi::IClock::time_point>(
        IMetricsDispatcher&, osapi::IClock::time_point)>;

    virtual ~IMetricsDispatcher() = default;
    virtual const std::string& getName() const = 0;
    /// From now on the debug lines follow the property; null changes nothing.
    virtual void setDebugProperty(const util::RuntimeBooleanProperty* property) = 0;
    /// std::invalid_argument without agent or configuration; the protocol and the periodic
    /// message centre are required.
    virtual void init(const MetricsDispatcherOptions& options, IAgentModule* agent) = 0;
    virtual void init(const MetricsDispatcherOptions& options, util::RuntimeConfig& runtimeConfig,
                      util::Log* log, MeasuringClock& measuringClock,
                      util::IClockProvider& clusterClock,
                      communication::PeriodicMessageCenter& center, std::uint64_t osiEntityId,
                      std::uint64_t pgiId) = 0;
    virtual std::uint64_t getSamplingInterval() const = 0;
    virtual std::uint64_t getSendingInterval() const = 0;
    /// util::BaseException "MetricsDispatcher not initialized!" before init and
    /// "MetricsDispatcher already started!" the second time.
    virtual void startSampling(const MeasureFnPtr& measure) = 0;
    virtual TimeSeriesObjectHandle addTimeSeries(const TimeSeriesObject::Options& options) = 0;
    virtual void removeTimeSeries(const TimeSeriesObjectHandle& handle) = 0;
    virtual osapi::IClock::time_point now() const = 0;
};

namespace detail {
void logTimeNotProgressed(util::Log* log, osapi::IClock::time_point last,
                          osapi::IClock::time_point current);
} // namespace detail

/// Runs body(current, current - last) only when the time moved forward since the last call
/// (else an info line); last becomes current either way.
template <class Body>
void updateIfTimeProgressed(osapi::IClock::time_point& last, osapi::IClock::time_point current,
                            util::Log* log, Body&& body)
{
    if (current > last) {
        body(current, current - last);
    } else {
        detail::logTimeNotProgressed(log, last, current);
    }
    last = current;
}

} // namespace agent::metrics
