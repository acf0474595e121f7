#pragma once

// Which measurement of a ring a metric module books at a sampling call: the one nearest to the
// call's time, unless that one was booked already (then the next newer one) or lies more than
// one interval after the last booking while an older one would close the gap.

#include <osmetrics/Measurement.h>
#include <osmetrics/MeasurementContainer.h>

#include <osapi/IClock.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace osmetrics {

template <typename T>
using RingOf = MeasurementContainer<osapi::IClock::time_point, T, 3>;

template <typename T>
using MeasurementOf = Measurement<osapi::IClock::time_point, T>;

/// The measurement to book now, or none. The log (debug lines only) may be null; name tags
/// the lines. std::bad_function_call for an empty get.
template <typename T>
std::optional<MeasurementOf<T>>
detectNextMeasurement(util::Log* log, std::string_view name, std::chrono::milliseconds interval,
                      osapi::IClock::time_point currentTime,
                      const std::function<std::shared_ptr<const RingOf<T>>()>& get,
                      const std::optional<MeasurementOf<T>>& lastBooked);

} // namespace osmetrics
