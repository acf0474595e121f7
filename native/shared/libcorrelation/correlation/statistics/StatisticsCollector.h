#pragma once

#include <agent/communication/DispatchableUniqueMessage.h>
#include <util/InterprocessMutex.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace agent::communication {
class MessageAllocator;
}

namespace util {
class Log;
}

namespace correlation {

class SubPath;

/// The path and message statistics of the tracing core. Its record lives in memory that the
/// processes of a forking server share, so that workers and the companion add to one set of
/// numbers; the record is fixed-size and holds no pointers, so it works at any mapping
/// address. Path counting is lock-free; the period switches and the message counting take the
/// record's process-shared robust mutexes, which a process killed while holding one does not
/// leave held.
class StatisticsCollector {
public:
    static constexpr std::uint32_t MAX_SERVERS = 256;
    static constexpr std::size_t SIZE_CLASSES = 10;
    static constexpr std::int64_t TRAFFIC_CONTROL_PERIOD_NANOS = 60'000'000'000LL;

    /// The counters of one server entry.
    enum ServerCounter : std::size_t {
        PATHS,
        ROOT_PATHS,
        MESSAGES,
        BYTES,
        SOURCE_LINK,
        SOURCE_EXTERNAL,
        SOURCE_PROVIDED,
        SOURCE_LINK_TRACE_ID,
        SOURCE_OTHER,
        TAG_TRACE_CONTEXT, // tag type 12
        TAG_1_TO_4,
        TAG_5,
        TAG_10,
        UNUSED,
        FOREIGN_TAGS,
        TAG_OTHER,
        SERVER_COUNTER_COUNT
    };

    struct ClosedTrafficControlPeriod {
        std::int64_t lengthNanos = 0;
        std::uint32_t rootPaths = 0;
        std::uint32_t rootPathsIgnored = 0;
        std::uint32_t subPaths = 0;
        std::uint32_t subPathsIgnored = 0;
        bool valid = false;
    };

    struct MessagePeriod {
        std::int64_t start = 0;
        std::array<std::array<std::uint32_t, SERVER_COUNTER_COUNT>, MAX_SERVERS> servers{};
        std::array<std::uint32_t, MAX_SERVERS> serverIds{};
        std::uint32_t serverIdCount = 0;
        std::array<std::uint32_t, SIZE_CLASSES> sizeBuckets{};
        std::array<std::uint64_t, SIZE_CLASSES> sizeBucketBytes{};
        std::uint32_t messages = 0;
        std::uint32_t largestMessage = 0;
        std::uint32_t largestMessageEver = 0; // the closed record only
        std::uint32_t finishedSerializations = 0;
        std::uint32_t updateSerializations = 0;
        bool valid = false; // the closed record only

        /// Back to an empty period starting at `now`, with server id 0 at index 0.
        void reset(std::int64_t now) noexcept;
    };

    /// The shared record, constructed in place by the process that creates the segment.
    struct DataStore {
        explicit DataStore(std::int64_t now);

        std::int64_t trafficControlPeriodStart;
        std::atomic<std::uint32_t> rootPaths{0};
        std::atomic<std::uint32_t> rootPathsIgnored{0};
        std::atomic<std::uint32_t> subPaths{0};
        std::atomic<std::uint32_t> subPathsIgnored{0};
        util::InterprocessMutex trafficControlLock;
        ClosedTrafficControlPeriod closedTrafficControl;
        MessagePeriod currentMessages;
        util::InterprocessMutex messageLock;
        MessagePeriod closedMessages;
    };

    /// What a sub-path message counts of its path.
    struct PathFacts {
        std::int32_t serverId = 0;
        std::uint8_t serverIdSource = 0;
        bool lastMessageSent = false;
        bool root = false;
        std::uint32_t messageSequenceNumber = 0;
        bool foreignTag = false;
        std::int32_t incomingTagType = 0;

        static PathFacts of(const SubPath& path) noexcept;
    };

    explicit StatisticsCollector(DataStore* data) noexcept : m_data(data) {}

    /// One atomic increment each; no lock.
    void signalRootPath(bool counted, bool ignored) noexcept
    {
        count(m_data->rootPaths, m_data->rootPathsIgnored, counted, ignored);
    }
    void signalSubPath(bool counted, bool ignored) noexcept
    {
        count(m_data->subPaths, m_data->subPathsIgnored, counted, ignored);
    }

    /// Counts one serialised sub-path message of the path; a null path fails an assertion.
    void signalPathMessage(const SubPath* path, std::uint32_t size, bool finishedCycle);
    void countPathMessage(const PathFacts& facts, std::uint32_t size, bool finishedCycle);

    void rollTrafficControlPeriod(std::int64_t now);
    void rollMessagePeriod(std::int64_t now, std::uint32_t minutes);
    void logMessageStatistics(util::Log& log, std::uint32_t minutes);
    /// The closed traffic-control period as a PathStatistics message; an invalid message when
    /// there is no closed period or it counted no path. Throws
    /// agent::communication::OutOfMessageBuffersException when the allocator refuses.
    agent::communication::DispatchableUniqueMessage
    createPathStatisticsMessage(agent::communication::MessageAllocator& allocator, bool logIt,
                                util::Log& log);

    DataStore* data() const noexcept { return m_data; }

    /// The size class of a message: 0 for below 1 KiB ... 9 for 256 KiB and more.
    static std::size_t sizeClassOf(std::uint32_t size) noexcept;
    /// "{:.2f}M", "{:.2f}K" or the plain byte count.
    static std::string getSizeString(std::uint64_t bytes);

private:
    static void count(std::atomic<std::uint32_t>& counted, std::atomic<std::uint32_t>& ignored,
                      bool isCounted, bool isIgnored) noexcept
    {
        if (isCounted) {
            counted.fetch_add(1, std::memory_order_relaxed);
        }
        if (isIgnored) {
            ignored.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::string getSizeBucketsString(const MessagePeriod& period) const;
    void logMessagePeriod(util::Log& log, int level, std::uint32_t minutes,
                          const MessagePeriod& closed) const;

    DataStore* m_data;
};

} // namespace correlation
