/*
 * Keeps the tracing core's counters and turns them into log lines and self-monitoring metrics.
 * Tracing threads bump the counters without a lock; a reader takes a snapshot, subtracts the one
 * it kept from its last period and formats or reports the difference. Texts and metrics keep
 * separate previous snapshots, so neither shortens the other's period. Snapshots and differences
 * are normalised because their values are loaded one after another while counting goes on. Two
 * spin words guard the time of the last path text and the skipped-node figures; the rest of the
 * statistics bookkeeping takes no lock here.
 */
#include <correlation/core/CorrelationState.h>

#include <correlation/CorrelationDebugFlags.h>
#include <correlation/LoggingFacilities.h>

#include <agent/communication/AgentId64.h>
#include <basics/time/Clocks.h>
#include <basics/time/Duration.h>
#include <util/ISelfMonitoring.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace correlation {

namespace {

constexpr std::int64_t PATH_STATISTICS_INTERVAL_NANOS = 1000000000;
// The LL makes the product 64-bit: 3600 * 1000000000 does not fit a 32-bit int.
constexpr std::int64_t HOURLY_INTERVAL_NANOS = 3600LL * 1000000000;
constexpr std::int64_t PERIODIC_INTERVAL_NANOS = 60LL * 1000000000;
constexpr std::int64_t LOAD_TESTING_INTERVAL_NANOS = 1000000000;

using C = CorrelationState;

// Paths skipped at their start, for any reason.
std::int64_t skippedPaths(const CorrelationState::Snapshot& s)
{
    // This sum is printed as All and reported as a metric next to its five parts, so a new skip
    // reason has to be added here as well as there. Skipped local paths have their own sum below.
    return s[C::SKIPPED_AGENT_RESOURCE] + s[C::SKIPPED_NODE_POOL] + s[C::SKIPPED_PATH_POOL] +
           s[C::SKIPPED_ATTACHMENT_POOL] + s[C::SKIPPED_PATH_ACCESSOR];
}

std::int64_t skippedLocalPaths(const CorrelationState::Snapshot& s)
{
    return s[C::LOCAL_SKIPPED_MAIN_REFUSED] + s[C::LOCAL_SKIPPED_PATH_POOL];
}

std::string grouped(std::int64_t value)
{
    // The cast expects a value of 0 or more: -1 would print as 2^64 - 1. The differences formed in
    // getCounterString rely on normalize() for that.
    return logging::getGroupedUnsignedString(static_cast<std::uint64_t>(value));
}

// The agent-id text, produced while the log line is formatted, so that a failure to produce
// it becomes the log's exception line in place of the statistics line.
struct AgentIdText {
    const agent::communication::AgentId64* agentId;
};

} // namespace

} // namespace correlation

// A specialisation of fmt::formatter must stand in a namespace that encloses fmt and come before
// its first use, so namespace correlation is closed here and opened again below. Parsing of the
// format spec is inherited from the string_view formatter.
template <>
struct fmt::formatter<correlation::AgentIdText> : fmt::formatter<std::string_view> {
    auto format(const correlation::AgentIdText& text, format_context& context) const
    {
        // The string returned by getAgentIdString is a temporary that lives until the end of this
        // full expression, so the view on it holds while the base class copies the characters out.
        return fmt::formatter<std::string_view>::format(
            correlation::CorrelationState::getAgentIdString(text.agentId), context);
    }
};

namespace correlation {

// Repairs counts that do not fit together, so that ALL, ROOT and their difference SUB each have 0
// <= ignored <= counted. It changes only these four values.
void CorrelationState::Snapshot::normalize() noexcept
{
    std::int64_t& all = values[PATHS];
    std::int64_t& allIgnored = values[PATHS_IGNORED];
    std::int64_t& root = values[ROOT_PATHS];
    std::int64_t& rootIgnored = values[ROOT_PATHS_IGNORED];
    if (all <= 0) {
        all = allIgnored = root = rootIgnored = 0;
        return;
    }
    // A period's root difference can turn negative when in-progress calls were taken out of one
    // snapshot and not the other. With nothing ignored, all paths of the period are then taken as
    // roots: all=5, root=-2 gives root=5.
    if (root < 0 && allIgnored == 0 && rootIgnored == 0) {
        root = all;
        return;
    }
    // Root is clamped first because the limit for the ignored roots below uses the corrected
    // value.
    root = std::min(all, std::max<std::int64_t>(root, 0));
    const std::int64_t ignored = std::min(std::max<std::int64_t>(allIgnored, 0), all);
    const std::int64_t e = std::min({root, std::max<std::int64_t>(rootIgnored, 0), ignored});
    std::int64_t f = ignored;
    // More ignored subpaths than subpaths: the total of ignored paths is lowered until they match.
    // With all=10, root=8, ignored=7 and ignored roots=3, there are 2 subpaths but 4 ignored ones,
    // so ignored becomes 10 + 3 - 8 = 5.
    if (all - root < f - e) {
        f = all + e - root;
    }
    allIgnored = f;
    rootIgnored = (all == root) ? f : e;
}

std::int64_t CorrelationState::Counters::incrementPaths() noexcept
{
    // fetch_add gives the old value, hence the + 1. Concurrent callers get different numbers, so a
    // single one meets the maximum and does the reset; it still returns the maximum, and a call
    // after the reset returns 1.
    const std::int64_t count = values[PATHS].fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == std::numeric_limits<std::int64_t>::max()) {
        reset();
    }
    return count;
}

void CorrelationState::Counters::reset() noexcept
{
    // The counters are cleared one by one without a lock, so a concurrent reader may see some at 0
    // and others with their old value.
    for (auto& value : values) {
        value.store(0, std::memory_order_relaxed);
    }
    // The threads' own cells are theirs to write: a reset moves the base instead.
    for (std::size_t i = 0; i < PerThreadCounters::COUNTERS; ++i) {
        // load() subtracts this base from the threads' sum. If the sum is 120 at the reset and 125
        // later, the counter reads 5.
        perThreadBase[i].store(perThread.sum(i), std::memory_order_relaxed);
    }
}

std::int64_t CorrelationState::Counters::load(Counter counter) const noexcept
{
    std::int64_t value = values[counter].load(std::memory_order_relaxed);
    // Only the counters that perThreadIndex() maps have cells; for the others the shared value is
    // the whole count.
    if (const int cell = perThreadIndex(counter); cell >= 0) {
        const auto index = static_cast<std::size_t>(cell);
        value += perThread.sum(index) - perThreadBase[index].load(std::memory_order_relaxed);
    }
    return value;
}

CorrelationState::Snapshot CorrelationState::Counters::takeSnapshot(const Data& data) noexcept
{
    Snapshot snapshot;
    // Finished before begun: every call counts its begin first, so the difference of the two
    // cannot come out negative.
    const std::int64_t finished = data.counters.load(METHOD_ENTER_FINISHED);
    for (int i = 0; i < COUNTER_COUNT; ++i) {
        snapshot.values[i] =
            i == METHOD_ENTER_FINISHED ? finished : data.counters.load(static_cast<Counter>(i));
    }
    // Calls in progress may still count their path as ignored: leave their paths out for now.
    const std::int64_t inProgress = snapshot[METHOD_ENTER_BEGUN] - snapshot[METHOD_ENTER_FINISHED];
    // A count no larger than the calls in progress is left as it is, so the subtraction cannot
    // bring it to 0 or below. With 100 paths, 503 calls begun and 500 finished, 97 remain; with 2
    // paths the count stays 2.
    if (snapshot[PATHS] > inProgress) {
        snapshot[PATHS] -= inProgress;
    }
    if (snapshot[ROOT_PATHS] > inProgress) {
        snapshot[ROOT_PATHS] -= inProgress;
    }
    snapshot.normalize();
    return snapshot;
}

CorrelationState::Snapshot CorrelationState::Counters::delta(Snapshot& previous,
                                                             const Snapshot& current) noexcept
{
    Snapshot result;
    // A drop in PATHS or CYCLES is taken as a reset. The base then becomes zero, so what was
    // counted since the reset appears in the next period: previous 1000 and current 40 give zeros
    // with the mark, and 90 after that gives 90, not 50.
    if (current[PATHS] < previous[PATHS] || current[CYCLES] < previous[CYCLES]) {
        previous = Snapshot{};
        result.overflow = true;
        return result;
    }
    for (int i = 0; i < COUNTER_COUNT; ++i) {
        result.values[i] = current.values[i] - previous.values[i];
    }
    // These two stay absolute because getCounterString subtracts them to get the calls in progress
    // now. Going from 10 begun and 8 finished to 20 and 19, period differences would give 10 - 11
    // = -1 instead of 1.
    result[METHOD_ENTER_BEGUN] = current[METHOD_ENTER_BEGUN];
    result[METHOD_ENTER_FINISHED] = current[METHOD_ENTER_FINISHED];
    previous = current;
    previous.overflow = false;
    result.normalize();
    return result;
}

// Both pointers are kept without ownership. A null clock is replaced here, so the methods can call
// m_clock without a check.
CorrelationState::CorrelationState(util::ISelfMonitoring* selfMonitoring, PoolData* poolData,
                                   bool forceStatistics, Clock clock) noexcept
    : m_selfMonitoring(selfMonitoring), m_poolData(poolData), m_forceStatistics(forceStatistics),
      m_clock(clock != nullptr ? clock : &basics::time::monotonicNanos)
{
}

CorrelationState::~CorrelationState() = default;

CorrelationState::Data& CorrelationState::checkedData()
{
    // getData() is pure virtual, so nothing that comes through here may run from this class's own
    // constructor or destructor.
    Data* data = getData();
    UTIL_ASSERT(data != nullptr);
    return *data;
}

std::string CorrelationState::getCounterString(const Snapshot& s)
{
    // Smp is counted minus ignored, and SUB is ALL minus ROOT. For 10 paths with 4 ignored and 6
    // roots with 3 ignored, SUB shows 4, Ign 1 and Smp 3. The snapshot must be normalised, or
    // these differences could go below 0.
    std::string text = fmt::format(
        "ALL=({},Ign={},Smp={}) ROOT=({},Ign={},Smp={}) SUB=({},Ign={},Smp={}) Cycles={}, "
        "Allocs={}",
        grouped(s[PATHS]), grouped(s[PATHS_IGNORED]), grouped(s[PATHS] - s[PATHS_IGNORED]),
        grouped(s[ROOT_PATHS]), grouped(s[ROOT_PATHS_IGNORED]),
        grouped(s[ROOT_PATHS] - s[ROOT_PATHS_IGNORED]), grouped(s[PATHS] - s[ROOT_PATHS]),
        grouped(s[PATHS_IGNORED] - s[ROOT_PATHS_IGNORED]),
        grouped((s[PATHS] - s[ROOT_PATHS]) - (s[PATHS_IGNORED] - s[ROOT_PATHS_IGNORED])),
        grouped(s[CYCLES]), grouped(s[ALLOCS]));
    // Writes a part only for a count above 0, which keeps quiet counters out of the line. The
    // leading comma means it can only follow text that is already there.
    const auto optional = [&text, &s](const char* label, Counter counter) {
        if (s[counter] > 0) {
            text += fmt::format(", {}={}", label, grouped(s[counter]));
        }
    };
    const std::int64_t inProgress = s[METHOD_ENTER_BEGUN] - s[METHOD_ENTER_FINISHED];
    if (inProgress > 0) {
        text += fmt::format(", SmpPrgs={}", grouped(inProgress));
    }
    optional("Main", MAIN_PATHS);
    optional("Orphaned", ORPHANED);
    optional("EmergencyFin", EMERGENCY_FINALIZED);
    optional("TimeOut", TIMED_OUT);
    optional("Stopped", STOPPED);
    const std::int64_t skipped = skippedPaths(s);
    if (skipped > 0) {
        text += fmt::format(", Skipped=(All={},PP={},NP={},AP={},AL={},Acc={})", grouped(skipped),
                            grouped(s[SKIPPED_PATH_POOL]), grouped(s[SKIPPED_NODE_POOL]),
                            grouped(s[SKIPPED_ATTACHMENT_POOL]), grouped(s[SKIPPED_AGENT_RESOURCE]),
                            grouped(s[SKIPPED_PATH_ACCESSOR]));
    }
    optional("Truncated", TRUNCATED);
    optional("TooLong", TOO_LONG);
    optional("EnfcdRoot", ENFORCED_ROOT_PATHS);
    optional("Dropped", DROPPED);
    optional("Local", LOCAL_PATHS);
    optional("LocalStarts", LOCAL_STARTS);
    optional("DroppedLocal", DROPPED_LOCAL);
    const std::int64_t skippedLocal = skippedLocalPaths(s);
    if (skippedLocal > 0) {
        text += fmt::format(", SkippedLocal=(All={},MR={},LPP={})", grouped(skippedLocal),
                            grouped(s[LOCAL_SKIPPED_MAIN_REFUSED]),
                            grouped(s[LOCAL_SKIPPED_PATH_POOL]));
    }
    // The bracket opened here stays open over the following optional parts and is closed after the
    // last of them.
    text += fmt::format(", StartLnks({}", grouped(s[START_LINKS]));
    optional("Ign", START_LINKS_IGNORED);
    optional("IgnPathHdl", IGNORED_PATH_HANDLES);
    optional("IgnPathCtx", IGNORED_PATH_CONTEXTS);
    optional("IGN_LINK", IGNORED_LINK_STARTS);
    optional("IGN_ROOTPATH", IGNORED_ROOTPATH_STARTS);
    text += ")";
    // For a period's snapshot, inactive means that no TopX computation fell into that period;
    // sampling cycles alone do not bring up the figures.
    if (s[TOPX_COMPUTATIONS] > 0) {
        text +=
            fmt::format(", Sampler(Cycles={},TopX={},Url={},Rpc={})", grouped(s[SAMPLING_CYCLES]),
                        grouped(s[TOPX_COMPUTATIONS]), grouped(s[URL_SAMPLING_COMPUTATIONS]),
                        grouped(s[RPC_SAMPLING_COMPUTATIONS]));
    } else {
        text += ", Sampler(inactive)";
    }
    return text;
}

std::string CorrelationState::getPathStatisticsString()
{
    Data& data = checkedData();
    const std::int64_t now = m_clock();
    util::detail::spinLockAcquire(data.spinWord);
    // The same as less than one second. The new time is stored before the word is released, so of
    // several callers within a second one gets the text and the others an empty string.
    if (now - data.lastPathStatisticsTime <= PATH_STATISTICS_INTERVAL_NANOS - 1) {
        util::detail::spinLockRelease(data.spinWord);
        return {};
    }
    data.lastPathStatisticsTime = now;
    // Released before the snapshot and the formatting: those allocate and can throw, and no guard
    // object would free the word.
    util::detail::spinLockRelease(data.spinWord);

    const Snapshot snapshot = Counters::takeSnapshot(data);
    // Producing a text moves the base for the next one. The hourly and the debug line share it, so
    // Periodic covers the time since the last text of either.
    const Snapshot periodic = Counters::delta(data.previousForTexts, snapshot);
    return fmt::format("{}PATH[Periodic[{}] Overall[{}]]",
                       periodic.overflow ? "INTEGER_OVERFLOW => RESET " : "",
                       getCounterString(periodic), getCounterString(snapshot));
}

std::string CorrelationState::getLinkStatisticsString()
{
    Data& data = checkedData();
    // Reading and clearing are one atomic step, so a link counted meanwhile falls into this text
    // or the next. A caller that drops the text loses that period's counts.
    return fmt::format("LINKS[Periodic[NodeLinks={}, LocalLinks={}, ReusedLocalLinks={}]]",
                       grouped(data.nodeLinks.exchange(0, std::memory_order_relaxed)),
                       grouped(data.localLinks.exchange(0, std::memory_order_relaxed)),
                       grouped(data.reusedLocalLinks.exchange(0, std::memory_order_relaxed)));
}

void CorrelationState::logStatistics(const StatisticsContext& context)
{
    Data& data = checkedData();
    util::Log& log = context.log;
    const CorrelationDebugFlags& flags = context.flags;
    const std::int64_t now = m_clock();

    // The time starts at construction, so the first unforced line comes an hour later. Forcing
    // skips this wait but not the one-second limit in getPathStatisticsString().
    if (now - data.lastHourlyStatisticsTime > HOURLY_INTERVAL_NANOS - 1 || m_forceStatistics) {
        const std::string text = getPathStatisticsString();
        if (!text.empty() && util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                    "Correlation: (period={}): {} {} {}",
                                    basics::time::durationToString(HOURLY_INTERVAL_NANOS), text,
                                    context.poolText ? context.poolText() : std::string(),
                                    AgentIdText{context.agentId});
        }
        data.lastHourlyStatisticsTime = now;
    }

    // Read once, so that the interval and the lines below follow the same setting even if the flag
    // changes during the call.
    const bool loadTesting = flags.logLoadTesting.get();
    const std::int64_t interval =
        loadTesting ? LOAD_TESTING_INTERVAL_NANOS : PERIODIC_INTERVAL_NANOS;
    if (now - data.lastPeriodicStatisticsTime < interval && !m_forceStatistics) {
        return;
    }
    const bool debug = util::Log::isLoggable(&log, util::Log::LEVEL_DEBUG);
    if ((flags.logHealth.get() || loadTesting) && debug) {
        const std::string text = getPathStatisticsString();
        // Empty when the hourly line above has just taken its text within the same second; the
        // debug line is then left out.
        if (!text.empty()) {
            util::Log::logFormatted(&log, util::Log::LEVEL_DEBUG, "Correlation: {} {}", text,
                                    AgentIdText{context.agentId});
        }
    }
    if ((flags.logCurrentState.get() || loadTesting) && debug) {
        // An empty std::function throws when called, hence the test before the call.
        util::Log::logFormatted(&log, util::Log::LEVEL_DEBUG, "Correlation: {}",
                                context.poolText ? context.poolText() : std::string());
    }
    // The level is checked before the text is built, because building it clears the link counters.
    if (flags.logLinkCreationStatistics.get() && debug) {
        util::Log::logFormatted(&log, util::Log::LEVEL_DEBUG, "Correlation: {}",
                                getLinkStatisticsString());
    }
    // Moves on even when no debug line was written, so the switches are looked at once per
    // interval.
    data.lastPeriodicStatisticsTime = now;
}

// Looks at the totals since the last reset, not at a period: once true, the answer stays true
// until the counters are reset. Skips for want of an attachment or agent resource, and refused
// main paths, do not count here.
bool CorrelationState::hasSkippedPaths()
{
    const Counters& c = checkedData().counters;
    for (const Counter counter :
         {SKIPPED_NODE_POOL, SKIPPED_PATH_POOL, SKIPPED_PATH_ACCESSOR, LOCAL_SKIPPED_PATH_POOL}) {
        // Reads the shared values directly, which is enough only as long as none of these four has
        // a per-thread cell; otherwise load() would be needed.
        if (c.values[counter].load(std::memory_order_relaxed) > 0) {
            return true;
        }
    }
    return false;
}

void CorrelationState::resetCounters()
{
    // Clears only the Counters block. Link counts, attachment kinds, skipped nodes and the
    // previous snapshots stay, and the next delta() recognises the reset by the drop.
    checkedData().counters.reset();
}

void CorrelationState::reportMetrics(util::ISelfMonitoringDataSink& sink)
{
    Data& data = *UTIL_REQUIRE_NOT_NULL(getData());
    const Snapshot snapshot = Counters::takeSnapshot(data);
    // In a period with a reset every counter is reported as 0; the overflow mark itself is not
    // passed to the sink.
    const Snapshot d = Counters::delta(data.previousForMetrics, snapshot);
    const auto report = [&sink](const char* key, std::int64_t value) {
        // A double holds whole numbers exactly up to 2^53; larger counts are rounded.
        sink.setValue(key, static_cast<double>(value));
    };
    report("agent.correlation.paths.count", d[PATHS]);
    report("agent.correlation.paths.ignored", d[PATHS_IGNORED]);
    report("agent.correlation.paths.count.root", d[ROOT_PATHS]);
    report("agent.correlation.paths.ignored.root", d[ROOT_PATHS_IGNORED]);
    report("agent.correlation.paths.main", d[MAIN_PATHS]);
    report("agent.correlation.paths.local", d[LOCAL_PATHS]);
    report("agent.correlation.paths.timedout", d[TIMED_OUT]);
    report("agent.correlation.paths.stopped", d[STOPPED]);
    report("agent.correlation.paths.dropped", d[DROPPED]);
    report("agent.correlation.paths.enforcedrootpath", d[ENFORCED_ROOT_PATHS]);
    report("agent.correlation.paths.truncated", d[TRUNCATED]);
    report("agent.correlation.paths.toolong", d[TOO_LONG]);
    report("agent.correlation.paths.local.dropped", d[DROPPED_LOCAL]);
    report("agent.correlation.paths.orphaned", d[ORPHANED]);
    report("agent.correlation.paths.emergencyfinalized", d[EMERGENCY_FINALIZED]);
    report("agent.correlation.paths.skipped", skippedPaths(d));
    report("agent.correlation.paths.skipped.pathaccessor", d[SKIPPED_PATH_ACCESSOR]);
    report("agent.correlation.paths.skipped.agentresource", d[SKIPPED_AGENT_RESOURCE]);
    report("agent.correlation.paths.skipped.nodepool", d[SKIPPED_NODE_POOL]);
    report("agent.correlation.paths.skipped.pathpool", d[SKIPPED_PATH_POOL]);
    report("agent.correlation.paths.skipped.attachmentpool", d[SKIPPED_ATTACHMENT_POOL]);
    report("agent.correlation.paths.sampling.cycles", d[SAMPLING_CYCLES]);
    report("agent.correlation.paths.sampling.topxcomputations", d[TOPX_COMPUTATIONS]);
    report("agent.correlation.paths.sampling.urlbasedcomputations", d[URL_SAMPLING_COMPUTATIONS]);
    report("agent.correlation.paths.sampling.rpcbasedcomputations", d[RPC_SAMPLING_COMPUTATIONS]);
    report("agent.correlation.localpaths.starts", d[LOCAL_STARTS]);
    report("agent.correlation.localpaths.skipped", skippedLocalPaths(d));
    report("agent.correlation.localpaths.skipped.pathpool", d[LOCAL_SKIPPED_PATH_POOL]);
    report("agent.correlation.localpaths.skipped.localpathlimit", d[LOCAL_SKIPPED_MAIN_REFUSED]);

    // Pool sizes are current levels, not differences, so they are reported as read. The
    // constructor accepts a null pool pointer, but this method needs a real one.
    PoolData& pools = *UTIL_REQUIRE_NOT_NULL(m_poolData);
    const auto pool = [&pools](int index) {
        return pools.values[index].load(std::memory_order_relaxed);
    };
    report("agent.correlation.pool.subpath.size", pool(PoolData::SUBPATH_POOL_SIZE));
    report("agent.correlation.pool.localpath.size", pool(PoolData::LOCALPATH_POOL_SIZE));
    report("agent.correlation.pool.node.size", pool(PoolData::NODE_POOL_SIZE));
    report("agent.correlation.pool.attachment.size", pool(PoolData::ATTACHMENT_POOL_SIZE));
}

std::string CorrelationState::getAgentIdString(const agent::communication::AgentId64* agentId)
{
    if (agentId == nullptr) {
        return "AgentId(uninitialized)";
    }
    return fmt::format("AgentId({})", logging::getHexString(agentId->get()));
}

// The base class is initialised before the members, so m_clock is already set when it supplies the
// start time for m_data.
SimpleCorrelationState::SimpleCorrelationState(util::ISelfMonitoring* selfMonitoring,
                                               PoolData* poolData, bool forceStatistics,
                                               Clock clock)
    : CorrelationState(selfMonitoring, poolData, forceStatistics, clock), m_data(m_clock())
{
    if (m_selfMonitoring != nullptr) {
        // Registered last, when m_data is complete, since the callback reads it through this. The
        // captured pointer relies on the object staying in place, which the deleted copy
        // operations ensure.
        m_selfMonitoring->registerProvider(
            util::ISelfMonitoring::keyOf(this),
            [this](util::ISelfMonitoringDataSink& sink) { reportMetrics(sink); });
    }
}

SimpleCorrelationState::~SimpleCorrelationState()
{
    if (m_selfMonitoring != nullptr) {
        // Has to happen in this destructor: by the time the base destructor runs, m_data is gone
        // and getData() no longer reaches this class.
        m_selfMonitoring->unregisterProvider(util::ISelfMonitoring::keyOf(this));
    }
}

// Attachment kinds and skipped nodes.

CorrelationState::AttachmentKind CorrelationState::attachmentKindOf(std::uint32_t typeId) noexcept
{
    // The result indexes attachmentKinds and LABELS: 22 gives WR, index 2, and an unlisted id
    // gives REST, index 7. A new kind needs a case here, an enum value before REST and a label at
    // the same position.
    switch (typeId) {
    case 20:
        return EX;
    case 2:
        return AS;
    case 22:
        return WR;
    case 24:
        return CLWR;
    case 28:
        return CP;
    case 27:
        return SQL;
    case 35:
        return SCAV;
    default:
        return REST;
    }
}

void CorrelationState::countAttachment(std::uint32_t attachmentTypeId)
{
    checkedData().attachmentKinds[attachmentKindOf(attachmentTypeId)].fetch_add(
        1, std::memory_order_relaxed);
}

// The previous counts are plain values used without a lock, so calls must not overlap.
std::string CorrelationState::getAttachmentStatisticsString()
{
    Data* data = getData();
    UTIL_ASSERT_TEXT(data != nullptr, "data != nullptr");
    std::array<std::uint32_t, ATTACHMENT_KIND_COUNT + 1> current{};
    for (std::size_t i = 0; i < ATTACHMENT_KIND_COUNT; ++i) {
        current[i] = data->attachmentKinds[i].load(std::memory_order_relaxed);
        // The last element is the sum of the values just loaded, not a counter of its own, so All
        // matches the listed kinds.
        current[ATTACHMENT_KIND_COUNT] += current[i];
    }
    auto& previous = data->previousAttachmentKinds;
    std::array<std::uint32_t, ATTACHMENT_KIND_COUNT + 1> difference{};
    if (current[ATTACHMENT_KIND_COUNT] != previous[ATTACHMENT_KIND_COUNT]) {
        if (current[ATTACHMENT_KIND_COUNT] < previous[ATTACHMENT_KIND_COUNT]) {
            previous.fill(0); // the counters wrapped or were reset
        }
        for (std::size_t i = 0; i <= ATTACHMENT_KIND_COUNT; ++i) {
            // After the fill with 0, the difference is everything in the current counters: a
            // previous sum of 100 and a current one of 40 give All=40.
            difference[i] = current[i] - previous[i];
        }
        previous = current;
    }
    static constexpr const char* LABELS[ATTACHMENT_KIND_COUNT] = {"EX", "AS",  "WR",   "CLWR",
                                                                  "CP", "SQL", "SCAV", "Rest"};
    std::string text = "ATTACHMENT[Periodic[All=" + grouped(difference[ATTACHMENT_KIND_COUNT]);
    for (std::size_t i = 0; i < ATTACHMENT_KIND_COUNT; ++i) {
        if (difference[i] != 0) {
            text += fmt::format(", {}={}", LABELS[i], grouped(difference[i]));
        }
    }
    return text + "]]";
}

void CorrelationState::resetLocksAfterFork() noexcept
{
    // fork() copies only the calling thread, so a word held by another one would stay taken and
    // the child would spin on it without end. Call this before the child uses the statistics.
    // Missing data is accepted here, unlike in checkedData().
    if (Data* data = getData()) {
        data->spinWord = 0;
        data->skippedNodes.spinWord = 0;
    }
}

void CorrelationState::signalSkippedNodes(std::int64_t skippedNodeCount, bool nodeLimitReached)
{
    // A path that reached the node limit without leaving out a node is not counted either.
    if (skippedNodeCount <= 0) {
        return;
    }
    SkippedNodes& s = checkedData().skippedNodes;
    const auto n = static_cast<std::int32_t>(
        std::min<std::int64_t>(skippedNodeCount, std::numeric_limits<std::int32_t>::max()));
    util::detail::SpinWordGuard lock(s.spinWord);
    if (nodeLimitReached) {
        ++s.pathsAtNodeLimit;
    }
    s.largestPerPath = std::max(s.largestPerPath, n);
    // Added in 64 bits and then capped, so the sum stays at the 32-bit maximum instead of
    // overflowing: 2147483640 + 100 gives 2147483647.
    s.nodes = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::int64_t{s.nodes} + n, std::numeric_limits<std::int32_t>::max()));
    ++s.paths;
}

std::optional<std::string> CorrelationState::takeSkippedNodeReport()
{
    SkippedNodes& s = checkedData().skippedNodes;
    const std::int64_t now = m_clock();
    util::detail::SpinWordGuard lock(s.spinWord);
    if (now - s.lastReportTime < SKIPPED_NODE_REPORT_INTERVAL) {
        return std::nullopt;
    }
    // The hour starts anew even when there is nothing to report. If a call at minute 60 finds
    // nothing and a path skips nodes at minute 61, the report comes at minute 120 or later.
    s.lastReportTime = now;
    if (s.nodes < 1 || s.paths < 1) {
        return std::nullopt;
    }
    // Truncated, not rounded: 7 nodes over 2 paths give 3. The check above rules out a division by
    // zero.
    const auto average =
        static_cast<std::int64_t>(static_cast<double>(s.nodes) / static_cast<double>(s.paths));
    std::string text =
        fmt::format("SKIPPED Nodes in the last period({}min): TRUNCATED[MainPaths({}), Nodes({}), "
                    "MaxPerPath({}), Average({}), LIMIT_REACHED({})]",
                    grouped(60), grouped(s.paths), grouped(s.nodes), grouped(s.largestPerPath),
                    grouped(average), grouped(s.pathsAtNodeLimit));
    // Cleared under the same lock as the figures were read, so a path signalled meanwhile waits
    // and counts for the next report.
    s.nodes = 0;
    s.largestPerPath = 0;
    s.paths = 0;
    s.pathsAtNodeLimit = 0;
    return text;
}

} // namespace correlation
