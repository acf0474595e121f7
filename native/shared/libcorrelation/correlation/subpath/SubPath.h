#pragma once

#include <correlation/Handles.h>
#include <correlation/subpath/MinimalBytes.h>

#include <util/HashableString.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace agent::communication {
struct SendContext;
}

namespace protostream {
class OutputBuffer;
namespace protocols::messages {
class SubPathMessageEncoder;
class SubPathMetaDataMessageEncoder;
} // namespace protocols::messages
} // namespace protostream

namespace correlation {

class Correlation;
struct LocalPathControlContext;

/// The process-local piece of a trace: one thread of work from startPath to endPath. Pooled:
/// the path pool hands it out and takes it back; the object itself lives as long as its
/// Correlation, so a lookup that raced with its release still points at a sub-path.
class SubPath {
public:
    /// 0 a plain path, 1 a local path.
    enum class Type : std::uint8_t { PATH = 0, LOCAL = 1 };

    /// The first agent error kept on the path.
    static constexpr std::uint8_t AGENT_ERROR_ACCESS_CONFLICT = 1;
    static constexpr std::uint8_t AGENT_ERROR_METHOD_EXIT_MISSING = 2;
    static constexpr std::uint8_t AGENT_ERROR_TIMEDOUT_NODES = 5;

    /// What the start of a path records besides its links.
    struct StartData {
        std::int64_t osStartNanos = 0; // osapi::IClock time of the start
        std::int64_t startNanos = 0;   // agent clock time of the start
        std::int64_t osLinkCreationNanos = 0;
        std::int64_t linkCreationNanos = 0;
        std::int32_t sensorId = 0;
        std::uint8_t serverIdSource = 0;
        bool sensorSampled = false;
        /// Whether the path continues a trace from an incoming link, a foreign link, or whether
        /// that link marks the start of a new trace (links join later; until then a start
        /// without a link is what every path is).
        bool hasIncomingLink = false;
        bool hasForeignLink = false;
        bool incomingLinkStartsTrace = false;
    };

    // The processing list of an accessor lane links its sub-paths through these two fields.
    SubPath* m_listPrev = nullptr;
    SubPath* m_listNext = nullptr;

    SubPath() = default;
    SubPath(const SubPath&) = delete;
    SubPath& operator=(const SubPath&) = delete;

    /// Starts the path; returns whether it is ROOT. Throws IllegalStateException on a started
    /// path and fails an assertion for a negative tag id.
    bool start(Correlation& correlation, Type type, const StartData& data);
    /// Records the duration; an open method node is reported as MethodExitMissing.
    bool end(Correlation& correlation, std::chrono::nanoseconds duration);
    /// Ends the path at once: the duration becomes the time elapsed since the start.
    void forceEnd(Correlation& correlation);
    /// Ends a path after inactivity: forced end, TIMEDOUT, FINALIZED.
    bool timeOut(Correlation& correlation);
    /// Ends a path at the end of its life time: forced end, STOPPED, FINALIZED.
    bool stop(Correlation& correlation);
    /// Logs the access conflict once per path; the first agent error becomes 1.
    void warnAccessConflict(Correlation& correlation, const char* thisApi, const char* otherApi);
    /// Back to the state the pool hands out (the access word and the object stay).
    void reset() noexcept;

    /// True while an API call works on the path.
    bool isInUse() const noexcept
    {
        return m_accessWord.load(std::memory_order_acquire) != 0 ||
               m_accessCount.load(std::memory_order_acquire) != 0;
    }

    std::string getTagAndTraceIdString() const;
    std::string getDebugString() const;

    // Identity.
    std::int32_t tagId() const noexcept { return m_tagId; }
    void setTagId(std::int32_t tagId) noexcept { m_tagId = tagId; }
    HTrelline handle() const noexcept { return m_handle.load(std::memory_order_seq_cst); }
    void setHandle(HTrelline handle) noexcept { m_handle.store(handle, std::memory_order_seq_cst); }
    std::int32_t sensorId() const noexcept { return m_sensorId; }
    std::int64_t duration() const noexcept { return m_duration.load(std::memory_order_relaxed); }
    std::int64_t startNanos() const noexcept { return m_startNanos; }
    std::uint8_t agentError() const noexcept
    {
        return m_agentError.load(std::memory_order_relaxed);
    }
    void setAgentError(std::uint8_t error) noexcept;

    // Roles until the main and local path add-on comes: a normal path unless marked.
    bool isMainPath() const noexcept { return flag(m_mainPath); }
    void setMainPath(bool value) noexcept { setFlag(m_mainPath, value); }
    bool isLocalPath() const noexcept { return m_type == Type::LOCAL; }
    bool isNormalPath() const noexcept { return !isMainPath() && !isLocalPath(); }

    // State flags: written by the thread holding the path, read by the accessor and the
    // sending cycle.
    bool isStarted() const noexcept { return flag(m_started); }
    bool isEnded() const noexcept { return flag(m_ended); }
    bool isTimedOut() const noexcept { return flag(m_timedOut); }
    bool isStopped() const noexcept { return flag(m_stopped); }
    bool isRoot() const noexcept { return flag(m_root); }
    bool isFinalized() const noexcept { return flag(m_finalized); }
    void setFinalized() noexcept { setFlag(m_finalized, true); }
    bool isIgnored() const noexcept { return flag(m_ignored); }
    void setIgnored(bool value) noexcept { setFlag(m_ignored, value); }
    bool isAccessConflictWarned() const noexcept { return flag(m_accessConflictWarned); }
    bool isLocalLinkRequested() const noexcept { return flag(m_localLinkRequested); }
    void setLocalLinkRequested() noexcept { setFlag(m_localLinkRequested, true); }
    bool isCompleted() const noexcept { return flag(m_completed); }
    void setCompleted() noexcept { setFlag(m_completed, true); }
    bool isV2AddonSwitchedOff() const noexcept { return flag(m_v2AddonSwitchedOff); }
    void switchOffV2Addon() noexcept { setFlag(m_v2AddonSwitchedOff, true); }
    bool isLongRunning() const noexcept { return flag(m_longRunning); }
    void setLongRunning(bool value) noexcept { setFlag(m_longRunning, value); }
    /// An open method node that end() reports (the node list joins later).
    bool hasOpenNode() const noexcept { return flag(m_openNode); }
    void setOpenNode(bool value) noexcept { setFlag(m_openNode, value); }
    std::uint8_t sendDelayRounds() const noexcept
    {
        return m_sendDelay.load(std::memory_order_relaxed);
    }
    void setSendDelayRounds(std::uint8_t rounds) noexcept
    {
        m_sendDelay.store(rounds, std::memory_order_relaxed);
    }
    std::uint32_t skippedNodeCount() const noexcept
    {
        return m_skippedNodes.load(std::memory_order_relaxed);
    }
    void addSkippedNode() noexcept { m_skippedNodes.fetch_add(1, std::memory_order_relaxed); }
    std::int64_t coarseLastActivity() const noexcept
    {
        return m_coarseLastActivity.load(std::memory_order_relaxed);
    }
    void touchCoarseLastActivity(std::int64_t now) noexcept
    {
        m_coarseLastActivity.store(now, std::memory_order_relaxed);
    }

    // The path access guard's counters: bits 0-15 every entry, bits 16-31 nested entries.
    std::atomic<std::uint32_t>& accessWord() noexcept { return m_accessWord; }
    std::atomic<std::int32_t>& accessCount() noexcept { return m_accessCount; }
    const char* apiName() const noexcept { return m_apiName.load(std::memory_order_relaxed); }
    void setApiName(const char* name) noexcept { m_apiName.store(name, std::memory_order_relaxed); }

private:
    static bool flag(const std::atomic<bool>& f) noexcept
    {
        return f.load(std::memory_order_acquire);
    }
    static void setFlag(std::atomic<bool>& f, bool v) noexcept
    {
        f.store(v, std::memory_order_release);
    }

    std::int32_t m_tagId = -1;
    std::atomic<HTrelline> m_handle{0};
    std::int32_t m_sensorId = 0;
    std::uint8_t m_serverIdSource = 0;
    Type m_type = Type::PATH;
    std::atomic<std::uint8_t> m_agentError{0};

    std::atomic<std::uint32_t> m_accessWord{0};
    std::atomic<std::int32_t> m_accessCount{0};
    std::atomic<const char*> m_apiName{""};

    std::int64_t m_osStartNanos = 0;
    std::int64_t m_startNanos = 0;
    std::int64_t m_lastUpdateNanos = 0;
    std::int64_t m_osLinkCreationNanos = 0;
    std::int64_t m_linkCreationNanos = 0;
    // Read by the access-conflict warning of another thread.
    std::atomic<std::int64_t> m_duration{-1};
    std::int64_t m_coarseStart = 0;
    std::atomic<std::int64_t> m_coarseLastActivity{0};

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_timedOut{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_root{false};
    std::atomic<bool> m_sensorSampled{false};
    std::atomic<bool> m_finalized{false};
    std::atomic<bool> m_ignored{false};
    std::atomic<bool> m_mainPath{false};
    std::atomic<bool> m_accessConflictWarned{false};
    std::atomic<bool> m_localLinkRequested{false};
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_v2AddonSwitchedOff{false};
    std::atomic<bool> m_longRunning{false};
    std::atomic<bool> m_openNode{false};
    std::atomic<bool> m_nodeLimitLogged{false};
    std::atomic<std::uint8_t> m_sendDelay{0};
    std::atomic<std::uint32_t> m_skippedNodes{0};
    // Sending and serialization.
public:
    /// The kinds of update decision: V1 for normal paths, V2 for main paths and local paths.
    enum class UpdateType : std::uint8_t { V1 = 0, V2 = 1 };
    static const char* getUpdateTypeString(UpdateType type) noexcept;

    /// Whether a running path is to be sent now, with the reason logged; not for local paths.
    bool isUpdateCandidateAdvanced(Correlation& correlation, UpdateType type,
                                   std::int64_t now) const;
    /// The cheap test the V2 selection applies to every path before it looks closer.
    bool isQuickUpdateCandidate(std::int64_t now) const noexcept;
    /// At least three seconds since the last message.
    bool isThreeSecondsSinceUpdate(std::int64_t now) const noexcept;
    /// Marks the path as selected for an update: its finished nodes count as sent, its data
    /// changes as seen.
    void markSelectedForUpdate() noexcept;

    /// Writes one message of the path into the buffer (back to front) and fills the send
    /// context; the nodes were prepared into the control context.
    bool toProtobufOutputStream(Correlation& correlation, protostream::OutputBuffer& buffer,
                                LocalPathControlContext& context,
                                agent::communication::SendContext& sendContext,
                                bool deleteSentNodes);

    /// What a message writer changes on the path, to be put back when the written message
    /// could not be kept (no room in the message allocator).
    struct MessageState {
        std::int32_t seqNo = 0;
        bool serialized = false;
        bool lastMessageSent = false;
        std::int64_t lastUpdateNanos = 0;
        std::uint32_t threadId = 0;
        util::HashableString threadName;
    };
    MessageState saveMessageState() const;
    void restoreMessageState(const MessageState& state);

    std::int32_t seqNo() const noexcept { return m_seqNo; }
    bool isSerialized() const noexcept { return flag(m_serialized); }
    bool isLastMessageSent() const noexcept { return flag(m_lastMessageSent); }
    bool isDroppedForSize() const noexcept { return flag(m_droppedForSize); }
    void setDroppedForSize() noexcept { setFlag(m_droppedForSize, true); }
    bool isFinalizedAtCycleStart() const noexcept { return flag(m_finalizedAtCycleStart); }
    void setFinalizedAtCycleStart(bool value) noexcept { setFlag(m_finalizedAtCycleStart, value); }
    bool isUpdateMode() const noexcept { return flag(m_updateMode); }
    bool isOrphaned() const noexcept { return flag(m_orphaned); }
    void setOrphaned() noexcept { setFlag(m_orphaned, true); }
    std::int64_t lastUpdateNanos() const noexcept { return m_lastUpdateNanos; }

    std::int32_t pathInfo() const noexcept { return m_pathInfo; }
    void setPathInfo(std::int32_t value) noexcept { m_pathInfo = value; }
    std::uint64_t subAgentId() const noexcept { return m_subAgentId; }
    void setSubAgentId(std::uint64_t id) noexcept { m_subAgentId = id; }
    std::int32_t serverId() const noexcept { return m_serverId; }
    void setServerId(std::int32_t id) noexcept { m_serverId = id; }
    /// The thread that opened the path: sent with the first message that finds it set.
    void setThreadInfo(std::uint32_t threadId, util::HashableString threadName);
    std::uint32_t threadId() const noexcept { return m_threadId; }
    const util::HashableString& threadName() const noexcept { return m_threadName; }
    /// The path's share of the traffic: it stands for 2^exponent paths.
    std::uint8_t multiplicityExponent() const noexcept { return m_multiplicityExponent; }
    void setMultiplicityExponent(std::uint8_t exponent) noexcept
    {
        m_multiplicityExponent = exponent;
    }
    /// The trace-state text of the incoming link; null when it had none.
    void setTracestate(std::optional<std::string> tracestate)
    {
        m_tracestate = std::move(tracestate);
    }
    /// The trace-state text to send under a write mode (0 none, 1 without the own entry,
    /// 2 all of it).
    std::optional<std::string> getTracestate(std::uint32_t writeMode) const;
    const MinimalBytes& traceCaptureReason() const noexcept { return m_traceCaptureReason; }
    void setTraceCaptureReason(const MinimalBytes& reason) noexcept
    {
        m_traceCaptureReason = reason;
    }
    /// Counted by node operations; the update decision compares them with the count at the
    /// last message.
    std::uint32_t finishedNodeCount() const noexcept
    {
        return m_finishedNodeCount.load(std::memory_order_relaxed);
    }
    void addFinishedNode() noexcept { m_finishedNodeCount.fetch_add(1, std::memory_order_relaxed); }
    std::uint32_t finishedNodeCountAtLastMessage() const noexcept
    {
        return m_finishedNodeCountAtLastMessage;
    }
    /// The three path-data-updated marks (nodes, data, type 2) that node and attribute
    /// operations raise.
    enum PathDataUpdate : std::uint8_t { UPDATED_NODES = 1, UPDATED_DATA = 2, UPDATED_TYPE2 = 4 };
    void markPathDataUpdated(PathDataUpdate which) noexcept
    {
        m_pathDataUpdated.fetch_or(which, std::memory_order_relaxed);
    }
    bool isPathDataUpdated() const noexcept
    {
        return m_pathDataUpdated.load(std::memory_order_relaxed) != 0;
    }
    /// The last API activity as an offset from the start, at least 1.
    void touchLastActivity(std::int64_t now) noexcept;
    std::int64_t lastActivityOffset() const noexcept
    {
        return m_lastActivityOffset.load(std::memory_order_relaxed);
    }
    /// A path that is dropped at sending rather than written: ended, never sent, and with no
    /// node worth sending.
    bool isDroppableLocalPath(std::int64_t now) const;
    /// Whether a node was ever added to the path.
    bool hasNodes() const noexcept;
    /// Marks the nodes of a message that was kept (handed over or dropped for its size) as
    /// sent for the last time.
    void commitSentNodes(LocalPathControlContext& context) noexcept;
    /// Whether the path made local links (a main path's work handed to other threads).
    bool hasCreatedLocalLinks() const noexcept { return flag(m_localLinksCreated); }
    void markLocalLinksCreated() noexcept { setFlag(m_localLinksCreated, true); }
    /// Set by the link layer when the path made an outgoing link.
    bool hasCreatedOutgoingLink() const noexcept { return flag(m_outgoingLinkCreated); }
    void markOutgoingLinkCreated() noexcept { setFlag(m_outgoingLinkCreated, true); }
    /// The index the next node written gets.
    std::int32_t nextNodeIndex() const noexcept { return m_nextNodeIdx; }
    bool isNodeLimitReached() const noexcept { return flag(m_nodeLimitReached); }
    void setSkippedNodeCount(std::uint32_t count) noexcept
    {
        m_skippedNodes.store(count, std::memory_order_relaxed);
    }
    /// The age of the root node; until nodes come, the age of the path.
    std::int64_t rootNodeAge(std::int64_t now) const noexcept { return now - m_startNanos; }

private:
    bool
    toProtobufOutputStreamIgnored(Correlation& correlation,
                                  protostream::protocols::messages::SubPathMessageEncoder& encoder,
                                  agent::communication::SendContext& sendContext);
    bool writeSubPathMessage(Correlation& correlation, LocalPathControlContext& context,
                             protostream::protocols::messages::SubPathMessageEncoder& encoder,
                             agent::communication::SendContext& sendContext,
                             const std::uint32_t& hashedStrings);
    /// Chooses the nodes of the message into the control context and gives them indexes.
    void prepareNodes(Correlation& correlation, LocalPathControlContext& context);
    /// Writes the prepared nodes; false when fewer were prepared than are to be written.
    bool writeNodeList(Correlation& correlation, LocalPathControlContext& context,
                       protostream::protocols::messages::SubPathMessageEncoder& encoder);
    void writeTraceParent(Correlation& correlation,
                          protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta,
                          agent::communication::SendContext& sendContext, std::string* debugText);
    void fillSendContext(agent::communication::SendContext& sendContext) const;
    void resetSending() noexcept;
    bool resourceLimitReached(Correlation& correlation, UpdateType type, std::string* reason) const;

    std::int32_t m_pathInfo = -1;
    std::uint64_t m_subAgentId = 0;
    std::int32_t m_serverId = 0;
    std::int32_t m_seqNo = 0;
    std::uint32_t m_threadId = 0;
    util::HashableString m_threadName;
    std::uint8_t m_multiplicityExponent = 0;
    std::optional<std::string> m_tracestate;
    MinimalBytes m_traceCaptureReason;
    std::atomic<std::uint32_t> m_finishedNodeCount{0};
    std::uint32_t m_finishedNodeCountAtLastMessage = 0;
    std::atomic<std::uint8_t> m_pathDataUpdated{0};
    std::atomic<std::int64_t> m_lastActivityOffset{1};
    std::atomic<bool> m_serialized{false};
    std::atomic<bool> m_lastMessageSent{false};
    std::atomic<bool> m_droppedForSize{false};
    std::atomic<bool> m_finalizedAtCycleStart{false};
    mutable std::atomic<bool> m_updateMode{false};
    std::atomic<bool> m_orphaned{false};
    std::atomic<bool> m_outgoingLinkCreated{false};
    std::atomic<bool> m_localLinksCreated{false};
    std::atomic<bool> m_nodeLimitReached{false};
    std::int32_t m_nextNodeIdx = 0;
    std::int32_t m_maxWrittenNodeIdx = -1;
};

} // namespace correlation
