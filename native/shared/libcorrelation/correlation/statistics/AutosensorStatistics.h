#pragma once

#include <agent/communication/DispatchableUniqueMessage.h>
#include <util/InterprocessMutex.h>

#include <cstdint>

namespace agent::communication {
class MessageAllocator;
}

namespace util {
class Log;
}

namespace correlation {

/// The per-minute autosensor statistics, shared by the processes of a forking server like the
/// StatisticsCollector's record. Only the removed samples have a writer; the sleep time, take
/// time and thread count places stay empty.
class AutosensorStatistics {
public:
    static constexpr std::int64_t PERIOD_NANOS = 60'000'000'000LL;

    template <typename Integer, typename Sum>
    struct Value {
        Integer min = 0;
        Integer max = 0;
        Sum sum = 0; // the average in the closed period
        std::int64_t count = 0;

        void record(Integer value) noexcept;
        /// The closed form: the sum becomes the average (unchanged without values).
        Value closed() const noexcept;
    };
    using TimeValue = Value<std::int64_t, std::int64_t>;
    using CountValue = Value<std::uint64_t, double>;

    struct Period {
        TimeValue sleepTime;
        TimeValue takeTime;
        CountValue threads;
        CountValue removedSamples;
    };

    /// The shared record, constructed in place by the process that creates the segment.
    struct DataStore {
        explicit DataStore(std::int64_t now) : periodStart(now) {}

        Period current;
        std::int64_t periodStart;
        util::InterprocessMutex lock;
        Period closed;
        std::int64_t closedLengthNanos = 0;
        bool closedValid = false;
    };

    explicit AutosensorStatistics(DataStore* data) noexcept : m_data(data) {}

    void recordRemovedSamples(std::uint64_t count);
    void rollPeriod(std::int64_t now);
    /// The closed period as an AutosensorStatistics message; an invalid message when there is
    /// none. Throws agent::communication::OutOfMessageBuffersException when the allocator
    /// refuses.
    agent::communication::DispatchableUniqueMessage
    createAutosensorStatisticsMessage(agent::communication::MessageAllocator& allocator, bool logIt,
                                      util::Log& log);

    DataStore* data() const noexcept { return m_data; }

private:
    DataStore* m_data;
};

} // namespace correlation
