#include <basics/time/Duration.h>

#include <fmt/format.h>

#include <ostream>

namespace basics::time {

namespace {

template <typename Out>
void appendDuration(Out out, std::int64_t nanos)
{
    // The magnitude is taken in unsigned arithmetic so that the most negative count has one.
    std::uint64_t magnitude = static_cast<std::uint64_t>(nanos);
    if (nanos < 0) {
        *out++ = '-';
        magnitude = 0 - magnitude;
    }
    const std::uint64_t totalSeconds = magnitude / 1000000000u;
    const std::uint64_t fraction = magnitude % 1000000000u;
    const std::uint64_t days = totalSeconds / 86400;
    const std::uint64_t hours = totalSeconds / 3600 % 24;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    const std::uint64_t seconds = totalSeconds % 60;

    if (days > 0) {
        out = fmt::format_to(out, "{}d {}h {}m ", days, hours, minutes);
    } else if (hours > 0) {
        out = fmt::format_to(out, "{}h {}m ", hours, minutes);
    } else if (minutes > 0) {
        out = fmt::format_to(out, "{}m ", minutes);
    }
    out = fmt::format_to(out, "{}", seconds);
    if (fraction != 0) {
        char digits[9];
        std::uint64_t rest = fraction;
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + rest % 10);
            rest /= 10;
        }
        int length = 9;
        while (digits[length - 1] == '0') {
            --length;
        }
        *out++ = '.';
        for (int i = 0; i < length; ++i) {
            *out++ = digits[i];
        }
    }
    *out++ = 's';
}

} // namespace

std::string durationToString(std::int64_t nanos)
{
    fmt::memory_buffer text;
    appendDuration(std::back_inserter(text), nanos);
    return fmt::to_string(text);
}

std::ostream& operator<<(std::ostream& out, std::chrono::nanoseconds duration)
{
    fmt::memory_buffer text;
    appendDuration(std::back_inserter(text), duration.count());
    return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace basics::time
