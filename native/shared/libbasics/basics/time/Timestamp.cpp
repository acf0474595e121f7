#include <basics/time/Timestamp.h>

#include <zq/utctime.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace basics::time {

namespace {

constexpr const char* UNKNOWN_OFFSET = "UTC+????";
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// The C library loads the zone data on the first breakdown of the process and leaves errno
// set when a zone file is missing (no /etc/localtime, or TZ naming an absent zone), although
// the breakdown itself succeeds. Loading it up front keeps that errno away from the check.
void loadTimeZoneOnce()
{
    static const bool loaded = [] {
        const int saved = errno;
        ::tzset();
        errno = saved;
        return true;
    }();
    (void)loaded;
}

// Seconds since the epoch of a broken-down time read as if it were UTC. The calendar
// conversion is defined for the years 1400 to 9999 only.
std::int64_t secondsAsUtc(const std::tm& fields)
{
    const long year = static_cast<long>(fields.tm_year) + 1900;
    if (year < 1400 || year > 9999) {
        throw std::out_of_range("Year is out of valid range: 1400..9999");
    }
    return zq_time_utcSeconds(&fields);
}

int decimalDigits(std::int64_t value)
{
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    int digits = 1;
    while (magnitude >= 10) {
        magnitude /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

std::string formatUtcOffset(std::int64_t offsetSeconds)
{
    const char sign = offsetSeconds < 0 ? '-' : '+';
    const std::uint64_t magnitude = offsetSeconds < 0
                                        ? 0 - static_cast<std::uint64_t>(offsetSeconds)
                                        : static_cast<std::uint64_t>(offsetSeconds);
    if (magnitude >= SECONDS_PER_DAY) {
        return UNKNOWN_OFFSET;
    }
    return fmt::format("UTC{}{:02}{:02}", sign, magnitude / 3600, magnitude % 3600 / 60);
}

std::string utcOffsetText(std::time_t instant)
{
    loadTimeZoneOnce();
    std::tm local{};
    if (::localtime_r(&instant, &local) == nullptr) {
        return UNKNOWN_OFFSET;
    }
    return formatUtcOffset(secondsAsUtc(local) - static_cast<std::int64_t>(instant));
}

std::string localTimezoneText()
{
    return utcOffsetText(std::time(nullptr));
}

std::string formatTimestamp(std::time_t instant, std::int64_t fraction, std::int64_t fractionScale,
                            unsigned flags)
{
    const bool local = (flags & TIMESTAMP_LOCAL) != 0;
    std::tm fields{};
    if (local) {
        loadTimeZoneOnce();
        errno = 0;
        if (::localtime_r(&instant, &fields) == nullptr || errno != 0) {
            return {};
        }
    } else if (!zq_time_utcFields(instant, &fields)) {
        // Arithmetic, not gmtime_r: the agent log stamps its lines here on every thread, and
        // gmtime_r holds the time-zone lock that a child forked meanwhile would inherit.
        return {};
    }

    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{:%Y-%m-%d %H:%M:%S}", fields);
    if (fractionScale != 1) {
        fmt::format_to(std::back_inserter(text), ".{:0{}}", fraction,
                       decimalDigits(fractionScale) - 1);
    }
    if ((flags & TIMESTAMP_WITH_ZONE) != 0) {
        if (local) {
            fmt::format_to(std::back_inserter(text), " {}", utcOffsetText(instant));
        } else {
            fmt::format_to(std::back_inserter(text), " UTC");
        }
    }
    return fmt::to_string(text);
}

} // namespace basics::time
