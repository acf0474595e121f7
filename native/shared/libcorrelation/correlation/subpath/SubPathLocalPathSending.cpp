// The local paths of a main path in the sending cycle: they are never sent on their own, but
// as LocalPath entries of their main path's message. Which of them take part in a cycle, which
// wait, which are written as dropped and when a finished one goes back to the pool.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/DeletionTask.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/aggregation/localpath/LocalPathAggregator.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/subpath/LocalPathControlContext.h>
#include <correlation/subpath/LocalPathInfo.h>
#include <correlation/subpath/MainPathInfo.h>

#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace correlation {

namespace {

using protostream::protocols::messages::LocalPathEncoder;
using protostream::protocols::messages::SubPathMessageEncoder;

/// A local path's node vector starts with room for this many nodes.
constexpr std::size_t LOCAL_PATH_NODE_RESERVE = 8;
/// Link reuse in a cycle needs at least this many local links on the main path.
constexpr std::uint32_t LINK_REUSE_MIN_LINKS = 9;

// A path without local data sorts as id 0.
std::int32_t localPathIdOf(const SubPath* path) noexcept
{
    const LocalPathInfo* local = path->subPathV2AddOn.local();
    return local != nullptr ? local->localPathId : 0;
}

/// The local paths taken from a main path for one cycle: whatever happens, the finished ones
/// end up released or back on the main path's finished list, and no control context outlives
/// the cycle.
class TakenLocalPaths {
public:
    // The lists are borrowed from the Correlation and only cleared, which keeps their capacity for
    // the next cycle.
    TakenLocalPaths(Correlation& correlation, MainPathInfo& main)
        : m_main(main), m_all(correlation.takenLocalPaths()),
          m_finished(correlation.takenFinishedLocalPaths())
    {
        m_all.clear();
        m_finished.clear();
    }
    ~TakenLocalPaths()
    {
        for (SubPath* path : m_all) {
            if (LocalPathInfo* local = path->subPathV2AddOn.local()) {
                local->controlContext.reset();
            }
        }
        // Whatever processLocalPaths has not removed from this list returns to the main path for a
        // later cycle, also after an early return or an exception.
        for (SubPath* path : m_finished) {
            m_main.addFinishedLocalPath(path);
        }
        m_all.clear();
        m_finished.clear();
    }
    TakenLocalPaths(const TakenLocalPaths&) = delete;
    TakenLocalPaths& operator=(const TakenLocalPaths&) = delete;

    /// Every taken local path, sorted by local path id once collected.
    std::vector<SubPath*>& all() noexcept { return m_all; }
    /// Those taken from the finished list; what stays in it goes back to the list.
    std::vector<SubPath*>& finished() noexcept { return m_finished; }

private:
    MainPathInfo& m_main;
    std::vector<SubPath*>& m_all;
    std::vector<SubPath*>& m_finished;
};

} // namespace

// Works in passes over the taken paths, sorted by id. The first pass sets each path's include
// mark, and the later ones can only withdraw it, so a path is written only if no pass held it
// back. Aggregation, writing and release follow in that order. Returns how many paths were passed
// to processLocalPath, those written as dropped among them.
std::uint32_t SubPath::processLocalPaths(Correlation& correlation, SendState state,
                                         std::int64_t now, SubPathMessageEncoder& encoder,
                                         agent::communication::SendContext& sendContext,
                                         bool release)
{
    UTIL_ASSERT_TEXT(hasMainPathInfo(), "hasMainPathInfo()");
    MainPathInfo& main = *subPathV2AddOn.main();
    const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
    const CorrelationDebugFlags& debug = correlation.debugFlags();
    const bool debugProcessing = debug.logPathProcessing.get();
    const bool debugLocal = debug.logLocalPathProcessing.get();

    TakenLocalPaths taken(correlation, main);
    std::vector<SubPath*>& paths = taken.all();
    // Registered paths are collected before the finished ones. The other way round, a path ending
    // between the two calls could be in neither list and miss this cycle.
    main.collectRegisteredLocalPaths(paths);
    main.takeFinishedLocalPaths(taken.finished());
    paths.insert(paths.end(), taken.finished().begin(), taken.finished().end());
    if (paths.empty()) {
        return 0;
    }
    // A local path that ended between the two takes is in both lists: it is handled once.
    std::sort(paths.begin(), paths.end(), [](const SubPath* a, const SubPath* b) {
        const std::int32_t ia = localPathIdOf(a);
        const std::int32_t ib = localPathIdOf(b);
        return ia != ib ? ia < ib : std::less<const SubPath*>()(a, b);
    });
    // std::unique removes only neighbours; the pointer tie-break in the sort puts the two entries
    // of one path side by side.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (debugProcessing) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "START_PROCESSING LocalPaths of {}", getDebugString());
    }

    // A gap in the ids (a local path that is not there yet) holds the rest back for one cycle:
    // the server rebuilds the local paths in id order.
    std::int32_t lastSent = main.lastSentLocalPathId.load(std::memory_order_relaxed);
    bool gap = false;
    for (SubPath* path : paths) {
        LocalPathInfo& local = *path->subPathV2AddOn.local();
        local.include = !gap;
        if (gap) {
            continue;
        }
        if (local.localPathId > lastSent + 1) {
            gap = true;
            local.include = false;
            if (debugLocal) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "Correlation: LOCAL-PATH-GAP detected, start delaying @ {}",
                                        path->getDebugString());
            }
        }
        // The first id behind a gap is recorded although its path is held, which is what limits
        // the wait to one cycle. With lastSent 3 and ids 2, 4, 5, 7 and 8, the paths 2, 4 and 5
        // pass, 7 opens the gap and 8 is skipped. The stored value is 7, so in the next cycle 7
        // and 8 pass even if 6 is still absent.
        lastSent = std::max(lastSent, local.localPathId);
    }
    main.lastSentLocalPathId.store(lastSent, std::memory_order_relaxed);

    if (!settings.stopAggregationBySerialization.get()) {
        // A running local path whose nodes still wait for aggregation would be sent in pieces
        // that cannot be merged any more: it and the later ones wait.
        bool stop = false;
        for (SubPath* path : paths) {
            LocalPathInfo& local = *path->subPathV2AddOn.local();
            if (!local.include) {
                continue;
            }
            // Once set, stop holds for all later ids, so the message appears at most once a cycle.
            // An ended path does not trigger it, even with aggregation pending.
            if (!stop && !path->isEnded() && path->aggregationPendingFlags() != 0) {
                stop = true;
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                        "processLocalPaths: STOP serialization temporarily "
                                        "(LocalPath NOT ENDED YET) {} - {}",
                                        getDetailedDebugString(&correlation),
                                        path->getDebugString());
            }
            local.include = !stop;
        }
    }

    bool reuse = false;
    if (settings.localLinkReusage.get()) {
        std::uint32_t links = 0;
        {
            util::detail::SpinWordGuard lock(main.linkLock);
            links = main.linkCount;
        }
        // Eight links are too few and nine are enough, provided at least one local path is
        // current.
        reuse = links >= LINK_REUSE_MIN_LINKS && main.currentLocalPaths() > 0;
    }

    for (SubPath* path : paths) {
        LocalPathInfo& local = *path->subPathV2AddOn.local();
        if (!local.include) {
            continue;
        }
        // Gives the path the control context that processLocalPath fetches in the writing pass;
        // every path still included there has come through here.
        path->preProcessLocalPath(correlation, state, now);
        path->subPathV2AddOn.resolveParentNodeIdx(reuse);
        if (local.parentNodeIndex == -1) {
            // The counter stops at its top value: 255 + 1 becomes 0 in the 8-bit cast, and 0 is
            // not stored, so it stays at 255. Without that test a long wait would start the count
            // again and delay the drop.
            const auto failures = static_cast<std::uint8_t>(
                path->m_unresolvedIndexFailures.load(std::memory_order_relaxed) + 1);
            if (failures != 0) {
                path->m_unresolvedIndexFailures.store(failures, std::memory_order_relaxed);
            }
            if (debugLocal) {
                util::Log::logFormatted(
                    &correlation.log(), util::Log::LEVEL_WARNING,
                    "ProtobufOutputStream  NodeIndex is unresolved, failures({}): {} {}",
                    path->unresolvedIndexFailures(), path->getDebugString(),
                    getDetailedDebugString(&correlation));
            }
        }
    }

    {
        // A local path whose parent node has no index yet cannot name its parent: it waits,
        // unless it has ended and waited before; it is then written as dropped.
        util::detail::SpinWordGuard lock(main.linkLock);
        for (SubPath* path : paths) {
            LocalPathInfo& local = *path->subPathV2AddOn.local();
            if (!local.include || local.parentNodeIndex != -1) {
                continue;
            }
            // In its first failing cycle an ended path has a count of 1 and is held. In the second
            // the count is 2, so it stays included and processLocalPath can write it as dropped. A
            // running path is held however high its count.
            if (path->isEnded() && path->unresolvedIndexFailures() > 1) {
                continue;
            }
            local.include = false;
            if (debugLocal) {
                util::Log::logFormatted(
                    &correlation.log(), util::Log::LEVEL_DEBUG,
                    "Correlation: UNRESOLVABLE-IDX-PATH detected, start delaying @: {}",
                    path->getDebugString());
            }
        }
    }

    if (settings.localPathNodeAggregation.get()) {
        LocalPathAggregator& aggregator = correlation.localPathAggregator();
        // Aggregates are collected anew in each cycle. This pass comes before the writing because
        // processLocalPath tests isAggregatedAway() to decide whether a path is written as
        // dropped.
        aggregator.clear();
        for (SubPath* path : paths) {
            const LocalPathInfo& local = *path->subPathV2AddOn.local();
            // A path that went through processLocalPath in an earlier cycle may already have nodes
            // on the wire, so it is no longer a candidate.
            if (local.include && path->isEnded() && !path->isLocalPartSentFinished() &&
                !path->isLocalPathProcessed() && !path->isAggregatedAway() &&
                !path->isLocalPathAggregate()) {
                path->aggregateLocalPath(correlation);
            }
        }
        if (correlation.debugFlags().logLocalPathAggregation.get()) {
            aggregator.logAggregates(correlation);
        }
    }

    // Back to front: the last entry written stands first on the wire.
    std::uint32_t written = 0;
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        SubPath* path = *it;
        // A finished path that was sent earlier but could not be released yet is still in the
        // list; this test keeps it from being written twice.
        if (path->subPathV2AddOn.local()->include && !path->isLocalPartSentFinished()) {
            path->processLocalPath(correlation, encoder, sendContext, release);
            ++written;
        }
    }
    // The contexts go before the release below, so no path is handed back while still holding one.
    for (SubPath* path : paths) {
        path->subPathV2AddOn.local()->controlContext.reset();
    }

    if (release) {
        std::vector<SubPath*>& finished = taken.finished();
        std::size_t kept = 0;
        for (SubPath* path : finished) {
            const bool done =
                path->subPathV2AddOn.local()->include && path->isLocalPartSentFinished();
            // A path that is done but in use by another thread stays in the finished list, and its
            // release is tried again in a later cycle.
            if (done && !path->isInUse()) {
                correlation.releaseSubPath(path);
                continue;
            }
            if (done && correlation.shallLogWarning()) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                        "processLocalPaths: finished path {}, used by other thread "
                                        "API: '{}'. Delay releasing",
                                        path->getDebugString(), path->apiName());
            }
            // Closes up the list in place. If A is done and free, B is done but in use and C was
            // held back, A is released and the list becomes B, C with kept at 2. The destructor of
            // taken then returns both to the main path.
            finished[kept++] = path;
        }
        finished.resize(kept);
    }

    if (debugProcessing) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "FINISH_PROCESSING {} LocalPaths of {}", written,
                                getDetailedDebugString(&correlation));
    }
    return written;
}

// Fills the context before attaching it, so an exception in prepareNodes leaves no half-built one
// on the path.
void SubPath::preProcessLocalPath(Correlation& correlation, SendState state, std::int64_t now)
{
    UTIL_ASSERT_TEXT(isLocalPath(), "isLocalPath()");
    auto context = std::make_unique<LocalPathControlContext>();
    context->sendState = state;
    context->now = now;
    context->mainMessage = 0;
    context->ownNodes.reserve(LOCAL_PATH_NODE_RESERVE);
    // Points into the context itself. Moving the unique_ptr later does not move the object, so the
    // pointer stays good.
    context->nodes = &context->ownNodes;
    prepareNodes(correlation, *context);
    subPathV2AddOn.local()->assignLocalPathControlContext(std::move(context));
}

void LocalPathInfo::assignLocalPathControlContext(std::unique_ptr<LocalPathControlContext> ctx)
{
    UTIL_ASSERT_TEXT(ctx != nullptr, "ctx!=nullptr");
    controlContext = std::move(ctx);
}

// Decides whether the path is skipped, written as dropped or written in full. An unresolved parent
// is tested first, then a path that was aggregated away, then the dropping setting. The include
// marks must be settled and preProcessLocalPath must have run.
void SubPath::processLocalPath(Correlation& correlation, SubPathMessageEncoder& encoder,
                               agent::communication::SendContext& sendContext, bool release)
{
    UTIL_ASSERT_TEXT(isLocalPath(), "isLocalPath()");
    static_cast<void>(sendContext);
    LocalPathInfo& local = *subPathV2AddOn.local();
    LocalPathControlContext& context = local.getLocalPathControlContext();
    const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
    const bool debug = correlation.debugFlags().logPathProcessing.get();
    SubPath* mainPath = local.mainPath;
    const auto mainText = [&] {
        return mainPath != nullptr ? mainPath->getDetailedDebugString(&correlation)
                                   : std::string("NULL");
    };

    bool dropped = false;
    const char* marker = "DROPPED";
    if (local.parentNodeIndex == -1) {
        // Returns without setting a flag or committing a node, so the path can be tried again in
        // the next cycle.
        if (!(context.final && unresolvedIndexFailures() > 1)) {
            if (correlation.shallLogWarning()) {
                if (correlation.isSpanProtocol()) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                            "Skipping local path span serialization because "
                                            "parent node index is unresolved: {} {}",
                                            getDebugString(), mainText());
                } else {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                            "Skipping local path serialization because parent "
                                            "node index is unresolved: {} {}",
                                            getDebugString(), mainText());
                }
            }
            return;
        }
        if (correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "Dropping because of an unresolvable index: {} {}",
                                    getDebugString(), mainText());
        }
        dropped = true;
        marker = "IDX-UNRESOLVABLE";
    } else if (isAggregatedAway()) {
        dropped = true;
        marker = "DUPLICATED";
    } else if (settings.localPathDropping.get() && context.final &&
               isDroppableLocalPath(context.now)) {
        // The setting applies only to a final path, so one that is still running is never dropped
        // here. The time is the one stored for the whole cycle, which gives all paths the same
        // yardstick.
        dropped = true;
    }

    if (correlation.isSpanProtocol()) {
        // Spans carry no LocalPath entries: a dropped path leaves nothing; the nodes of the
        // others go to the span export with the node layer's span writer.
        if (dropped || context.final) {
            setFlag(m_ownLocalPartSentFinished, true);
        }
    } else if (dropped) {
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "_BEGIN {}",
                                    getDebugString());
        }
        LocalPathEncoder entry = encoder.startLocalPath();
        writeDroppedLocalPath(correlation, entry, false);
        entry.close();
        setFlag(m_serialized, true);
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "_END   {} nextIdx({}) {}", getDebugString(), nextNodeIdx(),
                                    marker);
        }
    } else {
        writeLocalPath(correlation, context, encoder);
    }
    // Set on every outcome except the early return above; from then on the aggregation pass leaves
    // this path alone.
    setFlag(m_localPathProcessed, true);

    if (release) {
        // Nodes are committed before they go to the deletion task, since the commit still works on
        // the same context. Without release, neither step happens.
        commitSentNodes(context);
        if (context.nodes != nullptr && !context.nodes->empty()) {
            DeletionTask::execute(correlation, *context.nodes, DeletionTask::Context{this, false});
        }
    }
}

// Writes only the dropped mark and the id. The id must still appear because the receiver rebuilds
// local paths in id order. The drop is counted both globally and on the main path, if there is
// one; delayed changes only the log text.
void SubPath::writeDroppedLocalPath(Correlation& correlation, LocalPathEncoder& entry, bool delayed)
{
    const LocalPathInfo& local = *subPathV2AddOn.local();
    entry.writeDropped(true);
    entry.writeLocalPathId(local.localPathId);

    correlation.state().counters().increment(CorrelationState::DROPPED_LOCAL);
    SubPath* mainPath = local.mainPath;
    if (mainPath != nullptr) {
        mainPath->incDroppedLocalPaths();
    }
    const char* prefix = delayed ? "DELAYED " : "";
    if (correlation.debugFlags().logPathLimitationReached.get()) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_DEBUG,
            "{}PATH-DROPPING: {}, duration=({}) has been dropped, PARENT {}", prefix,
            getDebugString(), logging::getMillisecondsString(std::max<std::int64_t>(0, duration())),
            mainPath != nullptr ? mainPath->getDebugString() : std::string("NULL"));
    }
    if (isIgnored()) {
        // Shared by all paths in the process, so this warning appears once. The exchange lets a
        // single thread through when several arrive together.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            util::Log::logFormatted(
                &correlation.log(), util::Log::LEVEL_WARNING,
                "{}PATH-DROPPING: {} has been dropped, but path is marked as IGNORED, PARENT {}",
                prefix, getDebugString(),
                mainPath != nullptr ? mainPath->getDebugString() : std::string("NULL"));
        }
    }
    subPathV2AddOn.markLinkInfoHasDroppedPaths(
        correlation.config().current().localLinkReusage.get());
    // Nothing more will be sent for this path: the writing pass skips it from now on, and a
    // finished one becomes ready for release.
    setFlag(m_ownLocalPartSentFinished, true);
}

// Returns false for a path that is no candidate, otherwise the aggregator's answer.
// processLocalPaths ignores the result and goes by the path's flags.
bool SubPath::aggregateLocalPath(Correlation& correlation)
{
    UTIL_ASSERT_TEXT(isLocalPath(), "isLocalPath()");
    // Candidates are finished local paths of a single method or exception node that created
    // no local link (what continues elsewhere must stay where it is).
    Node* node = rootNode();
    // The null test stands before the type tests, which dereference the node.
    if (nodeListSize() != 1 || node == nullptr ||
        (node->type != Node::Method && node->type != Node::Exception) ||
        node->isLocalLinkAnchor()) {
        return false;
    }
    return correlation.localPathAggregator().aggregate(correlation, *subPathV2AddOn.local(), this,
                                                       node);
}

// Despite its name it answers whether the count has reached the threshold, which is inclusive:
// with a threshold of 100, 99 current local paths give false and 100 give true.
bool SubPath::getCurrentLocalPathCount(const Correlation& correlation, UpdateType type) const
{
    UTIL_ASSERT_TEXT(subPathV2AddOn.main() != nullptr, "subPathV2AddOn.main");
    static_cast<void>(type);
    return subPathV2AddOn.main()->currentLocalPaths() >=
           correlation.config().current().localPathsPerPathThreshold.get();
}

// Clears what one use of the path left behind. With an old failure count of 2, an ended path would
// be dropped at its first unresolved parent instead of waiting a cycle, and an old aggregated-away
// flag would have it written as a duplicate.
void SubPath::resetLocalPathSending() noexcept
{
    m_unresolvedIndexFailures.store(0, std::memory_order_relaxed);
    setFlag(m_localPathProcessed, false);
    setFlag(m_aggregatedAway, false);
    setFlag(m_localPathAggregate, false);
}

} // namespace correlation
