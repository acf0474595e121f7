/*
 * Gathers minimum, maximum and average of sleep times, take times, thread counts and removed
 * samples per period, in a data store that processes share under one interprocess lock. Recordings
 * go into the current period; rollPeriod() turns it into the closed period once it has lasted long
 * enough, and createAutosensorStatisticsMessage() hands that out as a message. closedValid links
 * the two: rolling sets it, fetching clears it.
 */
#include <correlation/statistics/AutosensorStatistics.h>

#include <correlation/LoggingFacilities.h>

#include <agent/communication/MessageAllocator.h>
#include <util/Log.h>

#include <protocols/messages/shared/AutosensorStatistics.pb-c.h>

#include <algorithm>
#include <type_traits>

namespace correlation {

static_assert(std::is_standard_layout_v<AutosensorStatistics::DataStore>,
              "lives in shared memory mapped at different addresses");

// The first value sets both bounds, so what min and max held before has no influence. The caller
// holds the lock where the value lies in the shared store, as the update takes several steps.
template <typename Integer, typename Sum>
void AutosensorStatistics::Value<Integer, Sum>::record(Integer value) noexcept
{
    if (count == 0) {
        min = value;
        max = value;
    } else {
        min = std::min(min, value);
        max = std::max(max, value);
    }
    sum += static_cast<Sum>(value);
    ++count;
}

// In the result, sum holds the average, not the total. With integers the division cuts off the
// fraction: 10 and 11 give 10, while a double sum gives 10.5. count stays, so that readers can
// still tell an empty value, which is returned unchanged and spares a division by zero.
template <typename Integer, typename Sum>
AutosensorStatistics::Value<Integer, Sum>
AutosensorStatistics::Value<Integer, Sum>::closed() const noexcept
{
    Value result = *this;
    if (count != 0) {
        result.sum = sum / static_cast<Sum>(count);
    }
    return result;
}

// The members are defined in this file, so users elsewhere link against these two instantiations;
// another combination of types needs its own line here.
template struct AutosensorStatistics::Value<std::int64_t, std::int64_t>;
template struct AutosensorStatistics::Value<std::uint64_t, double>;

namespace {

// A holder that died may have left the closed period half copied.
void repairIfOwnerDied(util::InterprocessLockGuard& lock, AutosensorStatistics::DataStore& data)
{
    if (lock.ownerDied()) {
        data.closedValid = false;
    }
}

std::int64_t nearestMicros(std::int64_t nanos)
{
    return logging::roundHalfEven(nanos, 1000);
}

} // namespace

void AutosensorStatistics::recordRemovedSamples(std::uint64_t count)
{
    util::InterprocessLockGuard lock(m_data->lock);
    repairIfOwnerDied(lock, *m_data);
    m_data->current.removedSamples.record(count);
}

void AutosensorStatistics::rollPeriod(std::int64_t now)
{
    util::InterprocessLockGuard lock(m_data->lock);
    DataStore& d = *m_data;
    repairIfOwnerDied(lock, d);
    // A period of exactly PERIOD_NANOS stays open. As closing depends on when this is called, a
    // period can last longer, hence the recorded length.
    if (now - d.periodStart <= PERIOD_NANOS) {
        return;
    }
    // A closed period that nobody fetched is overwritten here.
    d.closed.sleepTime = d.current.sleepTime.closed();
    d.closed.takeTime = d.current.takeTime.closed();
    d.closed.threads = d.current.threads.closed();
    d.closed.removedSamples = d.current.removedSamples.closed();
    d.closedLengthNanos = now - d.periodStart;
    d.closedValid = true;
    d.current = Period{};
    // The next period counts from the actual closing time, so a late call does not shorten it.
    d.periodStart = now;
}

agent::communication::DispatchableUniqueMessage
AutosensorStatistics::createAutosensorStatisticsMessage(
    agent::communication::MessageAllocator& allocator, bool logIt, util::Log& log)
{
    Period closed;
    {
        util::InterprocessLockGuard lock(m_data->lock);
        repairIfOwnerDied(lock, *m_data);
        if (!m_data->closedValid) {
            return {};
        }
        // Each closed period is handed out once; later calls return an empty message until the
        // next roll. The copy lets logging and message building run without the lock.
        m_data->closedValid = false;
        closed = m_data->closed;
    }
    // The log line also prints values that had no recordings, which the message leaves out.
    if (logIt && util::Log::isLoggable(&log, util::Log::LEVEL_DEBUG)) {
        using logging::getMicrosecondsString;
        util::Log::logFormatted(
            &log, util::Log::LEVEL_DEBUG,
            "AutosensorStatistics: SleepTime(Min={}, Max={}, Avg={}) # TakeTime(Min={}, Max={}, "
            "Avg={}) # Threads(Min={}, Max={}, Avg={}) # RemovedSamples(Min={}, Max={}, Avg={})",
            getMicrosecondsString(closed.sleepTime.min),
            getMicrosecondsString(closed.sleepTime.max),
            getMicrosecondsString(closed.sleepTime.sum), getMicrosecondsString(closed.takeTime.min),
            getMicrosecondsString(closed.takeTime.max), getMicrosecondsString(closed.takeTime.sum),
            closed.threads.min, closed.threads.max, closed.threads.sum, closed.removedSamples.min,
            closed.removedSamples.max, closed.removedSamples.sum);
    }
    using Message = Protocols__Messages__Shared__AutosensorStatistics;
    auto* m = agent::communication::MessageAllocator::allocateMessage<
        Message, protocols__messages__shared__autosensor_statistics__init>(allocator);
    // Without the has_ flags protobuf-c omits the fields, so the receiver can tell "nothing
    // recorded" from a real zero.
    if (closed.sleepTime.count != 0) {
        m->has_sleeptimeusmin = m->has_sleeptimeusmax = m->has_sleeptimeusavg = 1;
        m->sleeptimeusmin = nearestMicros(closed.sleepTime.min);
        m->sleeptimeusmax = nearestMicros(closed.sleepTime.max);
        // Unlike the bounds, the average keeps its fraction: 1500 ns become 1.5.
        m->sleeptimeusavg = static_cast<double>(closed.sleepTime.sum) / 1000.0;
    }
    if (closed.takeTime.count != 0) {
        m->has_taketimeusmin = m->has_taketimeusmax = m->has_taketimeusavg = 1;
        m->taketimeusmin = nearestMicros(closed.takeTime.min);
        m->taketimeusmax = nearestMicros(closed.takeTime.max);
        m->taketimeusavg = static_cast<double>(closed.takeTime.sum) / 1000.0;
    }
    if (closed.threads.count != 0) {
        m->has_numthreadsmin = m->has_numthreadsmax = m->has_numthreadsavg = 1;
        m->numthreadsmin = closed.threads.min;
        m->numthreadsmax = closed.threads.max;
        m->numthreadsavg = closed.threads.sum;
    }
    if (closed.removedSamples.count != 0) {
        m->has_removedsamplesmin = m->has_removedsamplesmax = m->has_removedsamplesavg = 1;
        m->removedsamplesmin = closed.removedSamples.min;
        m->removedsamplesmax = closed.removedSamples.max;
        m->removedsamplesavg = closed.removedSamples.sum;
    }
    return agent::communication::DispatchableUniqueMessage(m, allocator);
}

} // namespace correlation
