#pragma once

#include <correlation/core/PerThreadCounters.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace agent::communication {
class AgentId64;
}

namespace util {
class ISelfMonitoring;
class ISelfMonitoringDataSink;
class Log;
} // namespace util

namespace correlation {

struct CorrelationDebugFlags;

/// The counters of the tracing core and the pool sizes behind its statistics. Counters only
/// grow (atomically, from every tracing thread); the state turns them into period differences
/// for the statistics lines, the self-monitoring metrics and the lane-growth decision.
class CorrelationState {
public:
    /// Counter indices; the comments give the word of the statistics text.
    enum Counter : int {
        CYCLES,                     // Cycles: sending cycles
        LOCAL_STARTS,               // LocalStarts: local-path start requests
        PATHS,                      // ALL
        PATHS_IGNORED,              // Ign of ALL
        ROOT_PATHS,                 // ROOT
        ROOT_PATHS_IGNORED,         // Ign of ROOT
        METHOD_ENTER_BEGUN,         // with the next: SmpPrgs
        METHOD_ENTER_FINISHED,      //
        ALLOCS,                     // Allocs: paths taken from the pool
        MAIN_PATHS,                 // Main
        LOCAL_PATHS,                // Local
        IGNORED_LINK_STARTS,        // IGN_LINK
        IGNORED_ROOTPATH_STARTS,    // IGN_ROOTPATH
        START_LINKS,                // StartLnks
        START_LINKS_IGNORED,        // Ign of StartLnks
        IGNORED_PATH_HANDLES,       // IgnPathHdl
        IGNORED_PATH_CONTEXTS,      // IgnPathCtx
        TIMED_OUT,                  // TimeOut
        STOPPED,                    // Stopped
        DROPPED,                    // Dropped
        ENFORCED_ROOT_PATHS,        // EnfcdRoot
        TRUNCATED,                  // Truncated
        TOO_LONG,                   // TooLong
        DROPPED_LOCAL,              // DroppedLocal
        ORPHANED,                   // Orphaned
        EMERGENCY_FINALIZED,        // EmergencyFin
        SKIPPED_AGENT_RESOURCE,     // AL
        SKIPPED_NODE_POOL,          // NP
        SKIPPED_PATH_POOL,          // PP
        SKIPPED_ATTACHMENT_POOL,    // AP
        SKIPPED_PATH_ACCESSOR,      // Acc
        LOCAL_SKIPPED_MAIN_REFUSED, // MR
        LOCAL_SKIPPED_PATH_POOL,    // LPP
        SAMPLING_CYCLES,            // Cycles of Sampler
        TOPX_COMPUTATIONS,          // TopX
        URL_SAMPLING_COMPUTATIONS,  // Url
        RPC_SAMPLING_COMPUTATIONS,  // Rpc
        COUNTER_COUNT
    };

    /// A copy of the counters and whether they were reset since the previous copy.
    struct Snapshot {
        std::array<std::int64_t, COUNTER_COUNT> values{};
        bool overflow = false;

        std::int64_t operator[](Counter counter) const noexcept { return values[counter]; }
        std::int64_t& operator[](Counter counter) noexcept { return values[counter]; }
        /// Brings the four path counters into 0 <= root <= all, ignored <= counted.
        void normalize() noexcept;
    };

    struct Data;

    // Attachment kinds and skipped nodes.
    /// Counted attachment kinds, in the order of the statistics text; the last is every other.
    enum AttachmentKind : std::size_t {
        EX,
        AS,
        WR,
        CLWR,
        CP,
        SQL,
        SCAV,
        REST,
        ATTACHMENT_KIND_COUNT
    };
    /// The nodes that paths had to leave out, reported once an hour.
    struct SkippedNodes {
        std::int32_t spinWord = 0;
        std::int64_t lastReportTime = 0;
        std::int32_t nodes = 0;
        std::int32_t largestPerPath = 0;
        std::int32_t paths = 0;
        std::int32_t pathsAtNodeLimit = 0;
    };
    static constexpr std::int64_t SKIPPED_NODE_REPORT_INTERVAL = 3600'000'000'000LL;
    static AttachmentKind attachmentKindOf(std::uint32_t attachmentTypeId) noexcept;
    /// Counts an allocated attachment of the type; atomic.
    void countAttachment(std::uint32_t attachmentTypeId);
    /// "ATTACHMENT[Periodic[All=...]]" with the kinds counted since the previous text.
    std::string getAttachmentStatisticsString();
    /// Records the skipped nodes of a path the serializer finished (nothing for none).
    void signalSkippedNodes(std::int64_t skippedNodeCount, bool nodeLimitReached);
    /// The hourly "SKIPPED Nodes ..." text, or nothing when the hour is not over or no node
    /// was skipped.
    std::optional<std::string> takeSkippedNodeReport();

    struct Counters {
        std::array<std::atomic<std::int64_t>, COUNTER_COUNT> values{};
        /// The counters that every method call or recorded path start bumps: counted per
        /// thread, and added to their values when read (load, takeSnapshot). The base is what
        /// a reset left out.
        PerThreadCounters perThread;
        std::array<std::atomic<std::int64_t>, PerThreadCounters::COUNTERS> perThreadBase{};

        /// The counter's cell among the per-thread ones, or -1 for a shared counter.
        static constexpr int perThreadIndex(Counter counter) noexcept
        {
            switch (counter) {
            case METHOD_ENTER_BEGUN:
                return 0;
            case METHOD_ENTER_FINISHED:
                return 1;
            case ROOT_PATHS:
                return 2;
            case ALLOCS:
                return 3;
            case MAIN_PATHS:
                return 4;
            default:
                return -1;
            }
        }

        void increment(Counter counter) noexcept
        {
            if (const int index = perThreadIndex(counter); index >= 0) {
                perThread.increment(static_cast<std::size_t>(index));
                return;
            }
            values[counter].fetch_add(1, std::memory_order_relaxed);
        }
        /// A counter's value with its per-thread counts.
        std::int64_t load(Counter counter) const noexcept;
        /// Counts a started path; returns the new count. At the largest value every counter
        /// starts again from 0.
        std::int64_t incrementPaths() noexcept;
        void reset() noexcept;

        /// The counters, with the paths of `methodEnter` calls in progress taken out, normalised.
        static Snapshot takeSnapshot(const Data& data) noexcept;
        /// current - previous (the method-enter counters as they are), normalised; previous
        /// becomes current. After a reset: all zero with the overflow mark.
        static Snapshot delta(Snapshot& previous, const Snapshot& current) noexcept;
    };

    /// One pool size on a cache line of its own: tracing threads and the sender change the
    /// in-use counts of different pools at once, and side by side each change would take the
    /// line from the others.
    struct alignas(64) PoolCell : std::atomic<std::int64_t> {
        using std::atomic<std::int64_t>::atomic;
        using std::atomic<std::int64_t>::operator=;
        PoolCell() noexcept : std::atomic<std::int64_t>(0) {}
    };

    /// The pool sizes, written by the pools.
    struct PoolData {
        static constexpr int SUBPATH_POOL_SIZE = 0;
        static constexpr int LOCALPATH_POOL_SIZE = 4;
        static constexpr int NODE_POOL_SIZE = 6;
        static constexpr int ATTACHMENT_POOL_SIZE = 8;
        std::array<PoolCell, 13> values{};
    };
    static_assert(sizeof(PoolCell) == 64 && alignof(PoolData) == 64);

    struct Data {
        explicit Data(std::int64_t now) noexcept
            : lastHourlyStatisticsTime(now), lastPeriodicStatisticsTime(now)
        {
        }

        std::int32_t spinWord = 0;
        std::int64_t lastPathStatisticsTime = 0; // under spinWord
        Counters counters;
        std::atomic<std::int64_t> nodeLinks{0};
        std::atomic<std::int64_t> localLinks{0};
        std::atomic<std::int64_t> reusedLocalLinks{0};
        // Written by the sending thread only.
        std::int64_t lastHourlyStatisticsTime;
        std::int64_t lastPeriodicStatisticsTime;
        Snapshot previousForTexts;
        // Written by the self-monitoring thread only.
        Snapshot previousForMetrics;

        // Attachment kinds and skipped nodes.
        std::array<std::atomic<std::uint32_t>, ATTACHMENT_KIND_COUNT> attachmentKinds{};
        /// The kinds and their sum at the last attachment statistics text.
        std::array<std::uint32_t, ATTACHMENT_KIND_COUNT + 1> previousAttachmentKinds{};
        /// Reported hourly; the first hour counts from construction.
        SkippedNodes skippedNodes{0, lastHourlyStatisticsTime};
    };

    /// Monotonic nanoseconds; basics::time::monotonicNanos unless a test gives another.
    using Clock = std::int64_t (*)() noexcept;

    /// What the statistics lines need of the tracing core.
    struct StatisticsContext {
        util::Log& log;
        const CorrelationDebugFlags& flags;
        /// The pool text; asked only for a line that is written.
        std::function<std::string()> poolText;
        /// Null when the core has no agent id.
        const agent::communication::AgentId64* agentId = nullptr;
    };

    CorrelationState(util::ISelfMonitoring* selfMonitoring, PoolData* poolData,
                     bool forceStatistics, Clock clock = nullptr) noexcept;
    CorrelationState(const CorrelationState&) = delete;
    CorrelationState& operator=(const CorrelationState&) = delete;
    virtual ~CorrelationState();

    virtual Data* getData() = 0;

    Counters& counters() { return checkedData().counters; }
    PoolData* getPoolData() const noexcept { return m_poolData; }

    /// "PATH[Periodic[...] Overall[...]]", at most once a second; empty otherwise.
    std::string getPathStatisticsString();
    /// "LINKS[Periodic[...]]"; the link counters start again from 0.
    std::string getLinkStatisticsString();
    /// The hourly info line and the periodic debug lines their switches ask for.
    void logStatistics(const StatisticsContext& context);
    /// Whether paths were skipped for want of room (node, path, local-path pool or accessor).
    bool hasSkippedPaths();
    void resetCounters();
    /// Reports the period's counters and the pool sizes as agent.correlation.* values.
    void reportMetrics(util::ISelfMonitoringDataSink& sink);
    /// In a forked child: frees the statistics words that another thread of the parent may
    /// have held (they guard plain numbers, which stay usable half-updated). The data is the
    /// process's own.
    void resetLocksAfterFork() noexcept;

    /// "AgentId(0x...)", or "AgentId(uninitialized)" without an id; throws
    /// util::BaseException "Agent ID not yet initialized" for an id not drawn yet.
    static std::string getAgentIdString(const agent::communication::AgentId64* agentId);
    /// The counter text of one snapshot.
    static std::string getCounterString(const Snapshot& snapshot);

protected:
    Data& checkedData();

    util::ISelfMonitoring* m_selfMonitoring;
    PoolData* m_poolData;
    bool m_forceStatistics;
    Clock m_clock;
};

/// The state with its own counters block; registers the metric callback with the
/// self-monitoring (when given) for its lifetime.
class SimpleCorrelationState final : public CorrelationState {
public:
    SimpleCorrelationState(util::ISelfMonitoring* selfMonitoring, PoolData* poolData,
                           bool forceStatistics = false, Clock clock = nullptr);
    ~SimpleCorrelationState() override;

    Data* getData() override { return &m_data; }

private:
    Data m_data;
};

} // namespace correlation
