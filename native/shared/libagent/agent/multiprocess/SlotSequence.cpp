#include <agent/multiprocess/SlotSequence.h>

#include <time.h>

namespace agent::multiprocess {

bool SlotSequence::lockWriter() noexcept
{
    timespec deadline{};
    if (::clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
        return false;
    }
    constexpr std::int64_t NANOS = 1'000'000'000;
    const std::int64_t nanos = deadline.tv_nsec + WRITER_WAIT_NANOS % NANOS;
    deadline.tv_sec += static_cast<time_t>(WRITER_WAIT_NANOS / NANOS + nanos / NANOS);
    deadline.tv_nsec = static_cast<long>(nanos % NANOS);
    try {
        // Taken over from a dead holder or not, the slot we fill is written whole.
        return writer.lockUntil(deadline).has_value();
    } catch (...) {
        return false;
    }
}

} // namespace agent::multiprocess
