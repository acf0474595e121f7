/*
 * Picks from a ring of timestamped measurements the one to book at a sampling call. The choice
 * starts with the entry nearest to the current time and is then corrected against the last
 * booking: back to an older entry when the gap is too long, on to a newer one when both are the
 * same. No state is kept here, so the caller has to remember what it booked and pass it in at the
 * next call.
 */
#include <osmetrics/DetectNextMeasurement.h>

#include <osmetrics/CoreProcessMetrics.h>
#include <osmetrics/HostMetrics.h>

#include <util/Log.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <utility>

namespace osmetrics {

namespace {

constexpr const char* DETECT = "osmetrics::detectNextMeasurement";

// The level is checked before formatting, so a disabled debug level builds no line. Arguments such
// as printTimestamps(*ring) are still evaluated by the caller.
template <typename... Args>
void detectDebug(util::Log* log, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
    }
}

} // namespace

template <typename T>
std::optional<MeasurementOf<T>>
detectNextMeasurement(util::Log* log, std::string_view name, std::chrono::milliseconds interval,
                      osapi::IClock::time_point currentTime,
                      const std::function<std::shared_ptr<const RingOf<T>>()>& get,
                      const std::optional<MeasurementOf<T>>& lastBooked)
{
    // Held until the return, because candidate and previous point into the ring's entries.
    const std::shared_ptr<const RingOf<T>> ring = get();
    if (ring == nullptr) {
        detectDebug(log, "{}[{}]: No measurements yet available!", DETECT, name);
        return std::nullopt;
    }
    detectDebug(log, "{}[{}]: Measurements found {} for current timestamp {}", DETECT, name,
                printTimestamps(*ring), currentTime.time_since_epoch());
    // Entries are looked at in place; only the chosen one is copied.
    const MeasurementOf<T>* candidate = nullptr;
    if (const auto nearest = ring->nearestIndex(currentTime)) {
        candidate = &ring->entries[*nearest];
    }
    // Without an earlier booking the nearest entry is taken as it is.
    if (candidate != nullptr && lastBooked) {
        const auto last = lastBooked->timePoint;
        const auto gap = candidate->timePoint - last;
        const auto limit = std::chrono::nanoseconds(interval);
        // Interval 10 s, last booking at 100 s, entries at 110 s and 120 s, call at 121 s: 120 s
        // is nearest, its gap of 20 s is over the limit, and 110 s is booked instead. A gap of
        // exactly 10 s passes.
        if (gap > limit) {
            detectDebug(log,
                        "{}[{}]: Time gap of nearest measurement to current timestamp ({}) exceeds "
                        "expected interval ({}), check previous measurement...",
                        DETECT, name, gap, interval);
            // From the newest towards the oldest: the first one before the candidate.
            const MeasurementOf<T>* previous = nullptr;
            // The loop counts i down to 1 and reads i - 1, since an unsigned index could never
            // drop below 0 to end it.
            for (std::uint8_t i = ring->count; i > 0; --i) {
                const MeasurementOf<T>& entry = ring->at(static_cast<std::uint8_t>(i - 1));
                if (entry.timePoint < candidate->timePoint) {
                    previous = &entry;
                    break;
                }
            }
            // If the entry before is the last booked one, nothing was skipped, and the candidate
            // stays in spite of its gap.
            if (previous != nullptr && previous->timePoint != last &&
                previous->timePoint - last <= limit) {
                candidate = previous;
                detectDebug(log,
                            "{}[{}]: Take previous to nearest measurement {}, since nearest seems "
                            "too far off ({}) from last booked one {}",
                            DETECT, name, previous->timePoint.time_since_epoch(), gap,
                            last.time_since_epoch());
            }
        } else if (candidate->timePoint == last) {
            // The nearest one was booked already: the next newer one, if any.
            const auto after = ring->firstAfter(last);
            // With nothing newer the call books nothing instead of the same entry twice.
            candidate = after ? &ring->entries[*after] : nullptr;
        }
        if (candidate != nullptr) {
            detectDebug(log,
                        "{}[{}]: Measurement timings:\n\tcurrentTime   : {}\n\tlastBookedTime: "
                        "{}\n\tnewBookingTime: {}\n\tcurrent    -> lastBooked: {}\n\tcurrent    "
                        "-> newBooking: {}\n\tlastBooked -> newBooking: {}\n",
                        DETECT, name, currentTime.time_since_epoch(), last.time_since_epoch(),
                        candidate->timePoint.time_since_epoch(), currentTime - last,
                        currentTime - candidate->timePoint, candidate->timePoint - last);
        }
    }
    return candidate != nullptr ? std::optional(*candidate) : std::nullopt;
}

// The template body is visible only in this source file, so each record type used elsewhere needs
// its instantiation here, or linking fails.
template std::optional<MeasurementOf<CoreProcessMetrics>> detectNextMeasurement<CoreProcessMetrics>(
    util::Log*, std::string_view, std::chrono::milliseconds, osapi::IClock::time_point,
    const std::function<std::shared_ptr<const RingOf<CoreProcessMetrics>>()>&,
    const std::optional<MeasurementOf<CoreProcessMetrics>>&);

template std::optional<MeasurementOf<HostMetrics>> detectNextMeasurement<HostMetrics>(
    util::Log*, std::string_view, std::chrono::milliseconds, osapi::IClock::time_point,
    const std::function<std::shared_ptr<const RingOf<HostMetrics>>()>&,
    const std::optional<MeasurementOf<HostMetrics>>&);

} // namespace osmetrics
