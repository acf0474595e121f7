#pragma once

#include <correlation/CaptureValue.h>
#include <correlation/Handles.h>
#include <correlation/SendState.h>
#include <correlation/linking/Link.h>
#include <correlation/subpath/MinimalBytes.h>

#include <correlation/aggregation/Aggregator.h>

#include <correlation/node/Attributes.h>
#include <correlation/node/Node.h>
#include <correlation/spanprotocol/SpanId.h>
#include <correlation/subpath/AttachmentTable.h>
#include <correlation/subpath/OptionalPathData.h>
#include <correlation/subpath/ServerIdSource.h>
#include <correlation/subpath/SubPathUniquePtr.h>
#include <correlation/subpath/SubPathV2Addon.h>

#include <util/HashableString.h>

#include <id/Ids.h>
#include <util/Result.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace osapi {
class ICurrentThreadCpuTime;
} // namespace osapi

namespace agent::communication {
struct SendContext;
}

namespace protostream {
class OutputBuffer;
namespace protocols::messages {
class LocalPathEncoder;
class SubPathMessageEncoder;
class SubPathMetaDataMessageEncoder;
} // namespace protocols::messages
} // namespace protostream

namespace correlation {

/// The `span.kind` text of a span kind: "internal", "server", "client", "producer", "consumer",
/// "link"; null for any other value.
const char* spanKindName(std::int32_t kind) noexcept;

class Attachment;
class AttachmentLockGuard;
class Attribute;
struct AttachmentCreationContext;
struct AutoSensorContext;
class Correlation;
class LinkAccessor;
class Link;
struct LocalLinkBehaviour;
class NodePool;
struct LocalPathControlContext;
struct ExternalPathData;
struct MethodNodeParameter;
class TraceId;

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
        /// The caller's data of the path; null for none.
        const ExternalPathData* externalData = nullptr;
        const OptionalPathData* optionalData = nullptr;
        /// The tracestate text the incoming link carries.
        std::optional<std::string_view> incomingTracestate;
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
    /// The handle of a path that enters its slot. No lookup can hold the new handle yet, and
    /// one holding an old handle of the object finds it changed whatever the order: a release
    /// store suffices, without the full fence that clearing the handle on release needs.
    void publishHandle(HTrelline handle) noexcept
    {
        m_handle.store(handle, std::memory_order_release);
    }
    std::int32_t sensorId() const noexcept { return m_sensorId; }
    std::int64_t duration() const noexcept { return m_duration.load(std::memory_order_relaxed); }
    std::int64_t startNanos() const noexcept { return m_startNanos; }
    /// The time (on the Correlation's clock, nanoseconds) from which the creation time stamps
    /// of the autosensor samples on its nodes count: the path's start; -1 before the start.
    std::int64_t autosensorReferenceTime() const noexcept { return m_autosensorReferenceTime; }
    std::uint8_t agentError() const noexcept
    {
        return m_agentError.load(std::memory_order_relaxed);
    }
    void setAgentError(std::uint8_t error) noexcept;

    // Roles: those of the main and local path add-on.
    bool isMainPath() const noexcept { return subPathV2AddOn.isMain(); }
    bool isLocalPath() const noexcept { return subPathV2AddOn.isLocal(); }
    bool isNormalPath() const noexcept { return subPathV2AddOn.isNormal(); }
    /// Main-path information exists (whether or not the add-on is switched off).
    bool hasMainPathInfo() const noexcept { return subPathV2AddOn.main() != nullptr; }

    /// Cache hints for the sending thread, a path or two before it writes this one: the
    /// record itself; and, for a completed path, its nodes and their attachments.
    void prefetchRecord() const noexcept;
    void prefetchNodes() const noexcept;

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
    bool isV2AddonSwitchedOff() const noexcept { return subPathV2AddOn.isSwitchedOff(); }
    void switchOffV2Addon() noexcept { subPathV2AddOn.switchOff(); }
    bool isLongRunning() const noexcept { return flag(m_longRunning); }
    void setLongRunning(bool value) noexcept { setFlag(m_longRunning, value); }
    /// The path holds one of the counted long-runner places. Kept apart from the long-running
    /// mark, which the path's end-of-life texts still read after the place was given back.
    void takeLongRunnerPlace() noexcept { setFlag(m_longRunnerPlace, true); }
    /// True once for a path that held a place; the place is free from then on.
    bool giveLongRunnerPlaceBack() noexcept
    {
        // Most paths never held a place: a load spares them the read-modify-write.
        return m_longRunnerPlace.load(std::memory_order_relaxed) &&
               m_longRunnerPlace.exchange(false, std::memory_order_relaxed);
    }
    /// An open method node (one not completed) that end() reports.
    bool hasOpenNode() const noexcept
    {
        const Node* current = currentNode();
        return (current != nullptr && !current->isCompleted()) || flag(m_openNode);
    }
    void setOpenNode(bool value) noexcept { setFlag(m_openNode, value); }
    std::uint8_t sendDelayRounds() const noexcept
    {
        return m_sendDelay.load(std::memory_order_relaxed);
    }
    void setSendDelayRounds(std::uint8_t rounds) noexcept
    {
        m_sendDelay.store(rounds, std::memory_order_relaxed);
    }
    /// Nodes refused or left out; 1 or more refuses every further node, -1 refuses without
    /// counting. Non-zero means the path is truncated.
    std::int32_t skippedNodeCount() const noexcept
    {
        return m_skippedNodes.load(std::memory_order_relaxed);
    }
    /// Counts one skipped node; the count stays at its largest value (and at -1).
    void addSkippedNode() noexcept;
    void setSkippedNodeCount(std::int32_t count) noexcept
    {
        m_skippedNodes.store(count, std::memory_order_relaxed);
    }
    bool isTruncated() const noexcept { return skippedNodeCount() != 0; }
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

    // Statistics, time-outs and deferred tasks.
    /// What the message statistics read of a path: set at its start and by the serializer.
    struct MessageStatistics {
        std::int32_t incomingTagType = 0; // 0 without an incoming link
        bool foreignTag = false;
    };
    MessageStatistics m_messageStatistics;
    /// 1 after the path's first message.
    std::uint32_t messageSequenceNumber() const noexcept
    {
        return static_cast<std::uint32_t>(m_seqNo);
    }
    std::int32_t incomingTagType() const noexcept { return m_messageStatistics.incomingTagType; }
    bool hasForeignTag() const noexcept { return m_messageStatistics.foreignTag; }
    /// The coarse clock at the start, for the age limit.
    std::int64_t coarseStart() const noexcept { return m_coarseStart; }
    /// Takes those of the given nodes that are in the node list out of it (under its lock) and
    /// returns them; the current node stays.
    std::vector<Node*> unlinkNodes(const std::vector<Node*>& nodes);

    // Attachments, attributes and next-node event data.

    /// The attachment-handle table of this path.
    HAttachment registerAttachment(std::shared_ptr<Attachment> attachment)
    {
        return m_attachmentTable.registerAttachment(std::move(attachment));
    }
    Attachment* findAttachment(AttachmentLockGuard* lock, HAttachment handle,
                               std::shared_ptr<Attachment>* owner = nullptr)
    {
        return m_attachmentTable.findAttachment(lock, handle, owner);
    }
    void releaseAttachmentHandle(HAttachment handle) { m_attachmentTable.releaseHandle(handle); }
    AttachmentTable& attachmentTable() noexcept { return m_attachmentTable; }

    /// At most 8 attachments wait for the next node. With replace, one of the same type is
    /// replaced; a null or a ninth attachment is refused.
    bool setNextEventAttachment(std::shared_ptr<Attachment> attachment, std::int32_t type,
                                bool replace);
    /// The first staged attachment of the type with exactly this serial number.
    Attachment* findNextEventAttachment(std::int32_t type, SerialNo serialNo);
    bool hasStagedAttachments() const noexcept { return flag(m_hasStagedAttachments); }
    /// The staged attachments' names, each followed by a blank; "<none>".
    std::string getStagedAttachmentsText();
    /// A copy of the staged attachments with their types, in the order they were staged.
    std::vector<std::pair<std::int32_t, std::shared_ptr<Attachment>>> stagedAttachments();
    static constexpr std::size_t MAX_STAGED_ATTACHMENTS = 8;
    using StagedAttachments =
        std::array<std::pair<std::int32_t, std::shared_ptr<Attachment>>, MAX_STAGED_ATTACHMENTS>;
    /// Moves the staged attachments into `out`, in the order they were staged (the next node
    /// takes them over); their count. Into the caller's array: every method enter after a
    /// staged attachment comes here, and a vector would be an allocation per node.
    std::size_t takeStagedAttachments(StagedAttachments& out);

    void setNextNodeCustomService(util::HashableString value);
    std::optional<util::HashableString> nextNodeCustomService();
    util::Result addNextNodeResourceAttribute(util::HashableString key, CaptureValue value);
    util::Result addNextNodeResourceAttributes(const ResourceAttributes& attributes);
    std::shared_ptr<ResourceAttributes> nextNodeResourceAttributes();
    void addNextNodeResolvableSpanAttribute(HostnameItem record);
    std::vector<HostnameItem> nextNodeResolvableSpanAttributes();
    /// Logs "setNextNodeSpanKind: Will set SpanKind to ..." with the path debug switch on.
    void setNextNodeSpanKind(Correlation& correlation, std::int32_t kind);
    std::int32_t nextNodeSpanKind();
    void setNextNodeSpanName(std::string name);
    /// Target 3: the next node's span attributes (merged into those already staged).
    static constexpr std::int32_t SPAN_ATTRIBUTE_TARGET_CURRENT = 2;
    static constexpr std::int32_t SPAN_ATTRIBUTE_TARGET_NEXT = 3;
    util::Result addNextNodeSpanAttributes(const SpanAttributes& attributes);
    std::optional<SpanAttributes> nextNodeSpanAttributes();
    /// The span attributes the root node takes when it completes.
    void setTopNodeSpanAttributes(SpanAttributes attributes);
    std::optional<SpanAttributes> takeTopNodeSpanAttributes();

    /// Attributes, span events and span links of the current (or root) node; the errors are
    /// "No current open node", "Path has no nodes" and those of the attribute sets.
    util::Result addCurrentNodeResourceAttribute(util::HashableString key, CaptureValue value);
    util::Result addCurrentNodeResourceAttributes(const ResourceAttributes& attributes);
    util::Result addRootNodeResourceAttributes(const ResourceAttributes& attributes);
    util::Result addCurrentNodeSpanAttributes(const SpanAttributes& attributes);
    bool addSpanLinkToCurrentNode(Correlation& correlation, const SpanLink& link);
    bool appendCurrentNodeSpanLink(Correlation& correlation, const SpanLink& link);
    bool appendCurrentNodeSpanEvent(Correlation& correlation, SpanEvent& event);
    /// The attachment of the request's type on the node, made and registered when missing;
    /// null for a node that is not an open method node or for a serial-number conflict.
    Attachment* getNodeAttachment(Correlation& correlation,
                                  const AttachmentCreationContext& request, Node* node);
    /// getNodeAttachment on the current node, or on the open node with the request's serial
    /// number; the node stays pinned for the call.
    Attachment* getCurrentNodeAttachment(Correlation& correlation,
                                         const AttachmentCreationContext& request);
    Attachment* getSpecificNodeAttachment(Correlation& correlation,
                                          const AttachmentCreationContext& request);
    /// Span attributes of the root node: an empty set succeeds at once.
    util::Result addRootNodeSpanAttributes(const SpanAttributes& attributes);
    /// Called when the root node completes: the staged top-node span attributes go onto it.
    void applyTopNodeSpanAttributes(Node& root, Correlation& correlation, bool verbose);
    /// Once per use of the sub-path: drops the staged data, the top-node span attributes and
    /// every node (the pool's release of the sub-path).
    void releaseContent(Correlation& correlation);
    /// The current open node's debug text; empty without one.
    std::string currentNodeDebugText(const Correlation& correlation);
    /// The current node (or the open node with the serial number) with its API use count
    /// raised, so that it stays out of the pool; the caller lowers the count again.
    Node* pinCurrentNode();
    Node* pinNodeBySerialNo(SerialNo serialNo);

    /// Drops whatever the next node did not take: staged attachments (their handles are
    /// released), custom service, attributes, span kind and name.
    void cleanupNextEventData();

    /// In a forked child, before the parent's paths are released and their objects drawn
    /// again: frees every spin word of the path and its nodes that a thread of the parent may
    /// have held (next event, handle table, node list, main-path bookkeeping, role choice).
    /// A word left taken would stop the child's release of the path, or whichever of its own
    /// requests gets the path object from the pool next, for good.
    void resetLocksAfterFork() noexcept;

    /// The path's data changed for an attachment of the type: an update message is due
    /// (type 2, the autosensor kind, counts apart); marked on the main paths above too.
    void markPathDataUpdated(std::int32_t attachmentType) noexcept;
    bool hasUpdatedAttachmentData() const noexcept { return flag(m_attachmentDataUpdated); }
    bool hasUpdatedAutosensorData() const noexcept { return flag(m_autosensorDataUpdated); }
    void clearUpdatedAttachmentData() noexcept
    {
        setFlag(m_attachmentDataUpdated, false);
        setFlag(m_autosensorDataUpdated, false);
    }
    /// The main path above a local path; null for other paths.
    SubPath* mainPathOfLocal() const noexcept
    {
        const LocalPathInfo* local = subPathV2AddOn.local();
        return local != nullptr ? local->mainPath : nullptr;
    }

private:
    void resetNextEventData() noexcept;

    AttachmentTable m_attachmentTable;
    std::int32_t m_nextEventLock = 0;
    StagedAttachments m_stagedAttachments;
    std::uint8_t m_stagedCount = 0;
    std::atomic<bool> m_hasStagedAttachments{false};
    std::optional<util::HashableString> m_nextCustomService;
    std::shared_ptr<ResourceAttributes> m_nextResourceAttributes;
    std::optional<SpanAttributes> m_nextSpanAttributes;
    std::optional<SpanAttributes> m_topNodeSpanAttributes;
    std::unique_ptr<std::vector<HostnameItem>> m_nextResolvable;
    std::int32_t m_nextSpanKind = 0;
    std::optional<std::string> m_nextSpanName;
    /// Set with any of the next node's values above (under the next-event lock): a method
    /// enter without them skips the lock.
    std::atomic<bool> m_hasNextNodeData{false};
    std::atomic<bool> m_attachmentDataUpdated{false};
    std::atomic<bool> m_autosensorDataUpdated{false};
    std::atomic<bool> m_contentReleased{false};

public:
private:
    void moveNextNodeDataToSlow(Correlation& correlation, Node& node, bool exit);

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
    std::int64_t m_autosensorReferenceTime = -1;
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
    std::atomic<bool> m_accessConflictWarned{false};
    std::atomic<bool> m_localLinkRequested{false};
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_longRunning{false};
    std::atomic<bool> m_longRunnerPlace{false};
    std::atomic<bool> m_openNode{false};
    std::atomic<bool> m_nodeLimitLogged{false};
    std::atomic<std::uint8_t> m_sendDelay{0};
    std::atomic<std::int32_t> m_skippedNodes{0};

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
    /// Whether a main path made progress with its local paths since its last message.
    bool shallV2Update() const;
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

    std::int32_t seqNo() const noexcept { return m_seqNo; }
    bool isSerialized() const noexcept { return flag(m_serialized); }
    bool isLastMessageSent() const noexcept { return flag(m_lastMessageSent); }
    bool isDroppedForSize() const noexcept { return flag(m_droppedForSize); }
    void setDroppedForSize() noexcept { setFlag(m_droppedForSize, true); }
    bool isFinalizedAtCycleStart() const noexcept { return flag(m_finalizedAtCycleStart); }
    void setFinalizedAtCycleStart(bool value) noexcept { setFlag(m_finalizedAtCycleStart, value); }
    bool isUpdateMode() const noexcept { return flag(m_updateMode); }
    std::int64_t lastUpdateNanos() const noexcept { return m_lastUpdateNanos; }

    /// The thread that opened the path: sent with the first message that finds it set.
    void setThreadInfo(std::uint32_t threadId, util::HashableString threadName);
    std::uint32_t threadId() const noexcept { return m_optionalPathData.threadId; }
    const util::HashableString& threadName() const noexcept
    {
        return m_optionalPathData.threadName;
    }
    /// The path-data-updated marks besides the nodes one (markNodesUpdated) that attribute and
    /// next-node operations raise.
    enum PathDataUpdate : std::uint8_t { UPDATED_DATA = 2, UPDATED_TYPE2 = 4 };
    void markPathDataUpdated(PathDataUpdate which) noexcept
    {
        m_pathDataUpdated.fetch_or(which, std::memory_order_relaxed);
    }
    bool isPathDataUpdated() const noexcept
    {
        return isNodesUpdated() || m_pathDataUpdated.load(std::memory_order_relaxed) != 0;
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
    /// Marks the nodes of a message that was kept (handed over or dropped for its size) as
    /// sent for the last time.
    void commitSentNodes(LocalPathControlContext& context) noexcept;
    /// Whether the path made local links (a main path's work handed to other threads).
    bool hasCreatedLocalLinks() const noexcept { return flag(m_localLinksCreated); }
    void markLocalLinksCreated() noexcept { setFlag(m_localLinksCreated, true); }
    /// The root node's method value: the flags word the dropping test of local paths reads
    /// (bit 1: judged by the node's attachments; upper half 5: any sensor).
    std::uint32_t rootNodeFlags() const noexcept
    {
        return m_rootNodeFlags.load(std::memory_order_relaxed);
    }
    /// Set by the link layer when the path made an outgoing link.
    bool hasCreatedOutgoingLink() const noexcept { return flag(m_outgoingLinkCreated); }
    void markOutgoingLinkCreated() noexcept { setFlag(m_outgoingLinkCreated, true); }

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
    void collectNodes(Correlation& correlation, std::vector<Node*>& nodes,
                      LocalPathControlContext& context);
    void finishNodePreparation(Correlation& correlation, std::vector<Node*>& nodes,
                               LocalPathControlContext& context);
    void reportNodeLimits(Correlation& correlation, std::uint32_t limit);
    /// Writes the prepared nodes into the message (or into a LocalPath entry); false when
    /// fewer were prepared than are to be written.
    bool writeNodeList(Correlation& correlation, LocalPathControlContext& context,
                       protostream::protocols::messages::SubPathMessageEncoder* message,
                       protostream::protocols::messages::LocalPathEncoder* localPath);
    /// One LocalPath entry: so far only a main path's own nodes, with local path id 0.
    void writeLocalPath(Correlation& correlation, LocalPathControlContext& context,
                        protostream::protocols::messages::SubPathMessageEncoder& encoder);
    void writeTraceParent(Correlation& correlation,
                          protostream::protocols::messages::SubPathMetaDataMessageEncoder& meta,
                          agent::communication::SendContext& sendContext, std::string* debugText);
    void fillSendContext(agent::communication::SendContext& sendContext) const;
    /// The sub-agent id as the message's agentId64.
    std::uint64_t agentId64() const noexcept;
    void resetSending() noexcept;
    /// Sub-path sampling is on for the path, which is ignored and not a root path.
    bool isPrunedBySubPathSampling() const noexcept;

    std::int32_t m_seqNo = 0;
    std::atomic<std::uint8_t> m_pathDataUpdated{0};
    std::atomic<std::int64_t> m_lastActivityOffset{1};
    std::atomic<bool> m_serialized{false};
    std::atomic<bool> m_lastMessageSent{false};
    std::atomic<bool> m_droppedForSize{false};
    std::atomic<bool> m_finalizedAtCycleStart{false};
    mutable std::atomic<bool> m_updateMode{false};
    std::atomic<bool> m_outgoingLinkCreated{false};
    std::atomic<bool> m_localLinksCreated{false};
    std::atomic<std::uint32_t> m_rootNodeFlags{0};
    std::atomic<bool> m_ownLocalPartSentFinished{false};
    std::int32_t m_maxWrittenNodeIdx = -1;

    // Local paths in the sending cycle.
public:
    /// On a main path: writes the local paths that take part in this cycle as LocalPath
    /// entries of the message, in ascending local path id on the wire; returns how many were
    /// written. With release, finished local paths sent as finished go back to the pool (later
    /// while an API call still holds one). Runs on the sending thread.
    std::uint32_t
    processLocalPaths(Correlation& correlation, SendState state, std::int64_t now,
                      protostream::protocols::messages::SubPathMessageEncoder& encoder,
                      agent::communication::SendContext& sendContext, bool release);
    /// One local path's entry: skipped while its parent node index is unresolved, dropped, or
    /// written in full; with release its sent nodes go back to the pool.
    void processLocalPath(Correlation& correlation,
                          protostream::protocols::messages::SubPathMessageEncoder& encoder,
                          agent::communication::SendContext& sendContext, bool release);
    /// Prepares the nodes of a local path into a control context of its own, which its
    /// LocalPathInfo keeps until the entry is written.
    void preProcessLocalPath(Correlation& correlation, SendState state, std::int64_t now);
    /// Offers a finished local path of one method or exception node to the local-path
    /// aggregation; whether it was taken.
    bool aggregateLocalPath(Correlation& correlation);
    /// Whether the current local paths of the main path reach the update threshold (V2).
    bool getCurrentLocalPathCount(const Correlation& correlation, UpdateType type) const;

    /// The LocalPath entry with "finished", or a dropped entry, was written.
    bool isLocalPartSentFinished() const noexcept { return flag(m_ownLocalPartSentFinished); }
    /// A sending cycle handled the local path at least once.
    bool isLocalPathProcessed() const noexcept { return flag(m_localPathProcessed); }
    /// Cycles that found the parent node index unresolved.
    std::uint8_t unresolvedIndexFailures() const noexcept
    {
        return m_unresolvedIndexFailures.load(std::memory_order_relaxed);
    }
    /// Marks of the local-path aggregation: folded into another path's aggregate (not sent in
    /// full), or the aggregate itself.
    bool isAggregatedAway() const noexcept { return flag(m_aggregatedAway); }
    void setAggregatedAway() noexcept { setFlag(m_aggregatedAway, true); }
    bool isLocalPathAggregate() const noexcept { return flag(m_localPathAggregate); }
    void setLocalPathAggregate() noexcept { setFlag(m_localPathAggregate, true); }

private:
    /// The dropped LocalPath entry (dropped, then the id) and its accounting.
    void writeDroppedLocalPath(Correlation& correlation,
                               protostream::protocols::messages::LocalPathEncoder& entry,
                               bool delayed);
    void resetLocalPathSending() noexcept;

    std::atomic<std::uint8_t> m_unresolvedIndexFailures{0};
    std::atomic<bool> m_localPathProcessed{false};
    std::atomic<bool> m_aggregatedAway{false};
    std::atomic<bool> m_localPathAggregate{false};

    // Path identity and trace data, pool bookkeeping.
public:
    /// What getParentSpanContext answers: the parent's span id and whether it was sampled.
    struct SpanContext {
        SpanId spanId{};
        bool sampled = false;
    };

    /// Copies the caller's optional data (without its tags); the parameter bits stay only
    /// while node aggregation is on.
    void setOptionalPathData(Correlation& correlation, const OptionalPathData& data);
    /// Makes sure the path has a TraceId: taken from the caller or the incoming link, else a
    /// new random one. Also decides whether trace context is in use.
    void ensureTraceId(Correlation& correlation);
    /// With the TraceId as server-id source, the server id is derived from the TraceId.
    void applyServerIdSource(Correlation& correlation);
    /// The caller's path info, else one computed from the link, the TraceId and the tagging
    /// version.
    void setPathInfo(Correlation& correlation, std::int32_t pathInfo);
    /// Sensors 3, 51, 52 and 59 never sample sub-paths; others keep a value already set.
    void setSubPathSampling(bool enabled, std::int32_t sensorId) noexcept;
    /// 0 disabled, 1 without the agent's own entries, 2 the whole tracestate.
    std::optional<std::string> getTracestate(std::uint32_t writeMode) const;
    std::optional<SpanContext> getParentSpanContext() const;
    /// The debug text with the counters, times and inactivity of the path.
    std::string getDetailedDebugString(const Correlation* correlation) const;

    std::int32_t serverId() const noexcept { return m_serverId; }
    void setServerId(std::int32_t serverId) noexcept { m_serverId = serverId; }
    ServerIdSource serverIdSource() const noexcept
    {
        return static_cast<ServerIdSource>(m_serverIdSource);
    }
    id::ClusterId clusterId() const noexcept { return m_clusterId; }
    id::TenantId tenantId() const noexcept { return m_tenantId; }
    void setIdentity(id::ClusterId clusterId, id::TenantId tenantId) noexcept
    {
        m_clusterId = clusterId;
        m_tenantId = tenantId;
    }
    std::uint64_t subAgentId() const noexcept { return m_subAgentId; }
    bool isSubAgentIdGiven() const noexcept { return m_subAgentIdGiven; }
    void setSubAgentId(std::uint64_t id, bool given) noexcept
    {
        m_subAgentId = id;
        m_subAgentIdGiven = given;
    }
    std::uint8_t taggingVersion() const noexcept { return m_taggingVersion; }
    void setTaggingVersion(std::uint8_t version) noexcept { m_taggingVersion = version; }
    std::int32_t pathInfo() const noexcept { return m_pathInfo; }
    const std::shared_ptr<TraceId>& traceId() const noexcept { return m_traceId; }
    void setTraceId(std::shared_ptr<TraceId> traceId) noexcept { m_traceId = std::move(traceId); }
    const OptionalSpanId& externalSpanId() const noexcept { return m_externalSpanId; }
    const std::array<std::uint8_t, 16>& traceContextIds() const noexcept
    {
        return m_traceContextIds;
    }
    const MinimalBytes& traceCaptureReason() const noexcept { return m_traceCaptureReason; }
    const OptionalPathData& optionalPathData() const noexcept { return m_optionalPathData; }
    bool hasIncomingLink() const noexcept { return m_hasIncomingLink; }
    /// The links the path continues (null: none); their fields go into its messages.
    void setLinks(std::shared_ptr<const Link> incoming, std::shared_ptr<const Link> foreign)
    {
        m_incomingLink = std::move(incoming);
        m_foreignLink = std::move(foreign);
    }
    const std::shared_ptr<const Link>& incomingLink() const noexcept { return m_incomingLink; }
    const std::shared_ptr<const Link>& foreignLink() const noexcept { return m_foreignLink; }
    bool isSensorSampled() const noexcept { return flag(m_sensorSampled); }
    bool isTraceContextInUse() const noexcept { return m_traceContextInUse; }
    std::int64_t osStartNanos() const noexcept { return m_osStartNanos; }
    std::int64_t osLinkCreationNanos() const noexcept { return m_osLinkCreationNanos; }

    bool isOrphaned() const noexcept { return flag(m_orphaned); }
    void setOrphaned() noexcept { setFlag(m_orphaned, true); }
    bool isErrorSignalled() const noexcept { return flag(m_errorSignalled); }
    void setErrorSignalled() noexcept { setFlag(m_errorSignalled, true); }
    bool isNodeLimitLogged() const noexcept { return flag(m_nodeLimitLogged); }

    /// The sub-pool the object came from; kept across releases.
    std::uint8_t poolKind() const noexcept { return m_poolKind; }
    void setPoolKind(std::uint8_t kind) noexcept { m_poolKind = kind; }
    /// The free-list shard of the pool the object goes back to.
    std::uint8_t poolShard() const noexcept { return m_poolShard; }
    void setPoolShard(std::uint8_t shard) noexcept { m_poolShard = shard; }
    /// The pool's ignored count holds this path; true for the first call only.
    bool markIgnoredCounted() noexcept { return !m_ignoredCounted.exchange(true); }
    bool isIgnoredCounted() const noexcept { return m_ignoredCounted.load(); }

private:
    void applyStartData(Correlation& correlation, const StartData& data);
    void assignTraceId(const TraceId& traceId);
    void resetPathData() noexcept;

    std::int32_t m_serverId = 0;
    id::ClusterId m_clusterId{-1};
    id::TenantId m_tenantId{0};
    std::uint64_t m_subAgentId = 0;
    bool m_subAgentIdGiven = false;
    std::uint8_t m_taggingVersion = 0;
    std::int32_t m_pathInfo = -1;
    std::array<std::uint8_t, 16> m_traceContextIds{};
    OptionalPathData m_optionalPathData;
    MinimalBytes m_traceCaptureReason;
    std::shared_ptr<TraceId> m_traceId;
    std::shared_ptr<TraceId> m_spareTraceId;
    OptionalSpanId m_externalSpanId;
    std::optional<std::string> m_tracestate;
    bool m_hasIncomingLink = false;
    std::shared_ptr<const Link> m_incomingLink;
    std::shared_ptr<const Link> m_foreignLink;
    bool m_traceContextInUse = false;
    std::atomic<bool> m_orphaned{false};
    std::atomic<bool> m_errorSignalled{false};
    std::uint8_t m_poolKind = 0;
    std::uint8_t m_poolShard = 0;
    std::atomic<bool> m_ignoredCounted{false};

    // Node aggregation: the path's aggregation state and the local-path merge marks. Used by
    // the sending thread alone.
public:
    /// The aggregation state, created on first use while node aggregation is on; null when
    /// it is off.
    Aggregator* getAggregationState(Correlation& correlation);
    /// The aggregation state if one was created.
    Aggregator* aggregationState() const noexcept { return m_aggregator.get(); }

private:
    /// Forgets every sequence (its nodes leave with the node list) and the merge marks.
    void resetAggregation() noexcept;

    std::unique_ptr<Aggregator> m_aggregator;

    // Sampling.
public:
    /// The multiplicity exponent (bits 1-4 of the sampling byte): the path stands for
    /// 2^exponent paths of which the others were not recorded.
    std::uint8_t multiplicityExponent() const noexcept
    {
        return m_multiplicityExponent.load(std::memory_order_relaxed);
    }
    void setMultiplicityExponent(std::uint8_t exponent) noexcept
    {
        m_multiplicityExponent.store(exponent & 0x0F, std::memory_order_relaxed);
    }
    /// Whether sub-paths of this trace are sampled like root paths.
    bool isSubPathSamplingEnabled() const noexcept
    {
        return m_optionalPathData.subPathSampling.value_or(false);
    }
    /// The sampling decision of the incoming link: ignored, or its exponent (0..15).
    struct LinkSamplingDecision {
        bool ignored = false;
        std::uint8_t exponent = 0;
    };
    const std::optional<LinkSamplingDecision>& linkSamplingDecision() const noexcept
    {
        return m_linkSamplingDecision;
    }
    void setLinkSamplingDecision(std::optional<LinkSamplingDecision> decision) noexcept
    {
        m_linkSamplingDecision = decision;
    }
    /// Why the trace is captured, as the sampling decision says.
    void setTraceCaptureReason(const MinimalBytes& reason) { m_traceCaptureReason = reason; }
    /// Calls on the path take its lock (ignored paths, main paths with local paths).
    bool isLockRequired() const noexcept { return flag(m_lockRequired); }
    void setLockRequired() noexcept { setFlag(m_lockRequired, true); }

private:
    void resetSampling() noexcept;

    std::atomic<std::uint8_t> m_multiplicityExponent{0};
    std::optional<LinkSamplingDecision> m_linkSamplingDecision;

    // Node list and call stack.
public:
    ~SubPath();
    /// Before a node is created on the path: the node from the pool, or null when the path,
    /// its limits or the pool refuse it (counted in skippedNodeCount, the first refusal
    /// logged).
    Node::UniquePtr allocateNode(NodePool& pool, Correlation& correlation);
    /// Appends the node (from allocateNode) to the node list; a method node becomes the
    /// current node. Non-link nodes get the given span id or a random one. Throws
    /// IllegalStateException outside the running state.
    void addNodeInternal(Correlation& correlation, Node::UniquePtr node,
                         const OptionalSpanId& spanId);
    /// Adds a link, exception or event node below the given parent (or the current node);
    /// the node is finished when added.
    void addNonMethodNode(Correlation& correlation, Node::UniquePtr node, Node* parent);
    /// Method exit: (the exited node, the new current node); (null, null) without a current
    /// node.
    std::pair<Node*, Node*> popCurrentNode(Correlation& correlation, bool exitByException);
    /// Path data updated: the sending cycle sends the path's nodes again.
    void markNodesUpdated() noexcept;
    void countFinishedNode() noexcept;
    /// Age of the root node: time since the path start minus the root node's start offset.
    std::chrono::nanoseconds getRootNodeAge(const Correlation& correlation) const;
    /// The thread CPU time, read again only when the cached reading is older than the CPU
    /// clock's resolution.
    std::int64_t getCachedThreadCpuTime(const osapi::ICurrentThreadCpuTime& cpuClock,
                                        std::int64_t now);
    /// The depth an exception node below the current node gets.
    int getExceptionNodeDepth() const noexcept;
    /// "No Nodes", or "ROOT{}" with the root node's text and " TOP{}" with the top node's.
    std::string getNodesDebugString(const Correlation& correlation) const;
    /// Unlinks every node and gives it back to its pool (the release of the path's content).
    void releaseNodes() noexcept;
    /// Empties the node list (the caller holds the list lock or the path alone); its head.
    Node* detachNodeList() noexcept;
    /// Gives a detached node list back to the node pool.
    void freeNodes(Node* head) noexcept;
    /// Where the data staged for the next node (attachments, links, attributes) meet a node:
    /// moved onto a node when it is added (exit false) or exits (exit true), and dropped when
    /// no node is made. Filled in by the next-node event data.
    /// Inlined for the common case of a node with nothing staged for it.
    void moveNextNodeDataTo(Correlation& correlation, Node& node, bool exit)
    {
        if (hasStagedAttachments() ||
            (exit ? m_attachmentTable.usedCount() > 8
                  : node.type == Node::Method && flag(m_hasNextNodeData))) {
            moveNextNodeDataToSlow(correlation, node, exit);
        }
    }
    void dropNextNodeData() noexcept;

    /// The innermost open method node; null when none is open. Written only by the thread
    /// that holds the path; read by others without the node list lock.
    Node* currentNode() const noexcept { return m_currentNode.load(std::memory_order_acquire); }
    /// The first node of the list (the root node) and the last one (the top node).
    Node* rootNode() const noexcept { return m_nodeHead; }
    Node* topNode() const noexcept { return m_nodeTail; }
    std::size_t nodeListSize() const noexcept
    {
        return m_nodeListSize.load(std::memory_order_relaxed);
    }
    /// Guards the node list (its links) and the root node times; the size and the current
    /// node are atomics that only the thread holding the path writes.
    std::int32_t& nodeListLockWord() const noexcept { return m_nodeListLock; }
    std::int32_t nextNodeIdx() const noexcept
    {
        return m_nextNodeIdx.load(std::memory_order_relaxed);
    }
    void setNextNodeIdx(std::int32_t index) noexcept
    {
        m_nextNodeIdx.store(index, std::memory_order_relaxed);
    }
    std::int32_t finishedNodeCount() const noexcept
    {
        return m_finishedNodeCount.load(std::memory_order_relaxed);
    }
    std::int32_t sentFinishedNodeCount() const noexcept { return m_sentFinishedNodeCount; }
    void setSentFinishedNodeCount(std::int32_t count) noexcept { m_sentFinishedNodeCount = count; }
    std::int32_t skippedEnterCount() const noexcept { return m_skippedEnterCount; }
    void addSkippedEnter() noexcept { ++m_skippedEnterCount; }
    /// Takes one skipped enter off; false when there was none.
    bool takeSkippedEnter() noexcept
    {
        if (m_skippedEnterCount <= 0) {
            return false;
        }
        --m_skippedEnterCount;
        return true;
    }
    std::int32_t aggregatableNodeCount() const noexcept { return m_aggregatableNodeCount; }
    std::uint16_t aggregationPendingFlags() const noexcept
    {
        return m_aggregationPending.load(std::memory_order_relaxed);
    }
    void clearAggregationPendingFlags() noexcept
    {
        m_aggregationPending.store(0, std::memory_order_relaxed);
    }
    /// The first node's start offset and first time; -1 before the first node.
    std::int64_t rootNodeStart() const noexcept { return m_rootNodeStart; }
    std::int64_t rootNodeFirstTime() const noexcept { return m_rootNodeFirstTime; }
    /// The entry time of the last method node (relative to the path start).
    std::int64_t lastNodeTime() const noexcept { return m_lastNodeTime; }
    void setLastNodeTime(std::int64_t time) noexcept { m_lastNodeTime = time; }
    bool hasNodes() const noexcept { return flag(m_hasNodes); }
    bool isNodesUpdated() const noexcept { return flag(m_nodesUpdated); }
    void clearNodesUpdated() noexcept { setFlag(m_nodesUpdated, false); }
    /// A node was refused for want of a pool node or after an agent error.
    bool isTruncatedByPool() const noexcept { return flag(m_truncated); }
    bool nodeLimitReached() const noexcept { return flag(m_nodeLimitReached); }
    bool isNodeLimitReached() const noexcept { return nodeLimitReached(); }
    /// An agent error on the path: every further node is refused.
    void signalError() noexcept { setFlag(m_errorSignalled, true); }

private:
    void resetNodeList() noexcept;
    /// A forced end: with a CPU time, every open node on the call stack gets its exit times
    /// and is completed; without one they stay open.
    void closeOpenNodes(Correlation& correlation, std::int64_t elapsed, std::int64_t cpuTime);
    /// Counts and logs a refused node; returns null.
    Node::UniquePtr refuseNode(Correlation& correlation, const char* what, std::uint32_t limit,
                               bool warning, bool setLimitReached, bool setTruncated);

    Node* m_nodeHead = nullptr;
    Node* m_nodeTail = nullptr;
    std::atomic<Node*> m_currentNode{nullptr};
    std::atomic<std::size_t> m_nodeListSize{0};
    mutable std::int32_t m_nodeListLock = 0;
    // Given out by the sending thread, read by the node limit of allocateNode.
    std::atomic<std::int32_t> m_nextNodeIdx{0};
    std::atomic<std::int32_t> m_finishedNodeCount{0};
    std::int32_t m_sentFinishedNodeCount = 0;
    std::int32_t m_skippedEnterCount = 0;
    std::int32_t m_aggregatableNodeCount = 0;
    std::atomic<std::uint16_t> m_aggregationPending{0};
    std::int64_t m_rootNodeStart = -1;
    std::int64_t m_rootNodeFirstTime = -1;
    std::int64_t m_lastNodeTime = -1;
    std::int64_t m_cpuCacheValue = -1;
    std::int64_t m_cpuCacheTime = -1;
    std::int64_t m_cpuCacheInterval = -1;
    std::atomic<bool> m_hasNodes{false};
    std::atomic<bool> m_nodesUpdated{false};
    std::atomic<bool> m_truncated{false};
    std::atomic<bool> m_nodeLimitReached{false};
    std::atomic<bool> m_lockRequired{false};

    // Local links and local-path start.
public:
    /// Starts a pool sub-path as a local path of the main path: the main path's identity,
    /// TraceId, links and sampling, the caller's thread data. Registration comes next.
    void startAsLocalPathOf(Correlation& correlation, const SubPath& main, const StartData& data,
                            const OptionalPathData& callerData);
    /// On the creating path (the main path or one of its local paths): a local link on its
    /// current node, recorded in the main path's link records; 0 without a current node or a
    /// free record. Beneath a database node (when so configured) or for a span sensor on an
    /// aggregated node the link comes back dropped.
    HLink createLocalLink(Correlation& correlation, SubPath* mainPath,
                          const LocalLinkBehaviour& behaviour, std::chrono::nanoseconds offset);
    /// On the main path: registers the prepared local path started from the link; (its handle,
    /// its localPathId), or (0, -1) when refused (the sub-path then goes back to the pool).
    std::pair<HTrelline, std::int32_t> startLocalPath(Correlation& correlation, HLink link,
                                                      SubPathUniquePtr localPath);
    /// On the main path: its TraceId and the span id of the node that created the link; empty
    /// when the link's id or generation names no current record.
    std::optional<std::pair<std::shared_ptr<TraceId>, OptionalSpanId>>
    getNodeContext(HLink link) const;
    /// On the main path: the registered local path a local-path handle names, or null.
    SubPath* findRegisteredLocalPath(HTrelline handle) const;
    /// The main path refused a local path for its limits: every further start fails at once.
    bool isLocalPathStartStopped() const noexcept;

    // Links and tags.
public:
    /// An ra4 parent tag arrived without the trace context its sender set.
    bool hasCanaryBitMismatch() const noexcept { return flag(m_canaryBitMismatch); }
    void markCanaryBitMismatch() noexcept { setFlag(m_canaryBitMismatch, true); }

private:
    std::atomic<bool> m_canaryBitMismatch{false};

    // Outgoing links of the running path.
public:
    /// A new outgoing link for the path's current position: the caller's link id or the next
    /// one of the path, the caller's span id or the current node's (unless uniqueness is
    /// enforced) or a random one, the tag kind of the path's tagging version, wrapped for W3C
    /// trace context by its tagging mode. Throws while the agent id is unknown.
    std::unique_ptr<Link> createOutgoingLink(Correlation& correlation, std::uint8_t origin,
                                             std::uint8_t uniqueness, bool w3cWish,
                                             const Link::ExternalData& external);
    /// The path holds a link created on it (stored in the table) until it becomes a link node
    /// or the next-event clean-up deletes it from the table.
    void registerLink(LinkAccessor& table, std::shared_ptr<Link>&& link);
    /// The first staged link with the handle leaves the staged links; whether one was found.
    bool removeStagedLink(HLink handle);
    bool hasStagedLinks() const noexcept { return flag(m_hasStagedLinks); }
    /// Deletes the staged links from the link table (the next-event clean-up).
    void deleteStagedLinks() noexcept;
    /// The path's own span id for queries without a current node: drawn once per path.
    SpanId pathSpanId();

private:
    std::atomic<std::uint32_t> m_linkCounter{0};
    std::vector<std::shared_ptr<Link>> m_stagedLinks;
    LinkAccessor* m_stagedLinkTable = nullptr;
    std::atomic<bool> m_hasStagedLinks{false};
    std::optional<SpanId> m_pathSpanId;

    // Main and local paths.
public:
    /// The main-path or local-path part of the path.
    SubPathV2Addon subPathV2AddOn;

    /// On the main path: the ended local path leaves its slot for the finished list; false
    /// when the handle names no registered slot.
    bool deregisterLocalPath(SubPath* localPath, HTrelline handle);
    /// On the main path: every registered and finished local path goes back to the pool.
    void releaseLocalPaths(Correlation& correlation);
    /// A local path of this main path was dropped at sending.
    void incDroppedLocalPaths();
    /// Whether the main path may be finalized now (FINALIZED is then set): ended, unused, no
    /// local path processing, and every link used up or the finalising time-out passed.
    bool tryToDisableLocalPaths(Correlation& correlation);
    /// The accessor's variant when a lane fills up: no time-out and no link test.
    bool tryToEmergencyDisableLocalPaths();
    /// "MAIN/NORMAL(nodes)" when this path timed out, then " LOCAL(handle localPId(id) nodes)"
    /// for each registered local path that timed out; not for local paths.
    std::string getActivePathsDebugString(const Correlation& correlation) const;
    /// A node that created local links leaves the path: the link records of the main path
    /// keep its resource attributes and forget the node.
    void handOverLocalLinks(Node& node) noexcept;
    /// The main path's link records of a main path or of a local path; null for others.
    MainPathInfo* localLinkTable() const noexcept;
    /// The coarse-clock time of the path's last usage (start, activity, local-path start).
    std::int64_t lastUsage() const noexcept { return coarseLastActivity(); }

    /// Local-path starts on the ignored main path not yet ended ("IgnLocalPaths").
    std::int32_t ignoredLocalPaths() const noexcept
    {
        return m_ignoredLocalPaths.load(std::memory_order_relaxed);
    }
    void incIgnoredLocalPaths() noexcept
    {
        m_ignoredLocalPaths.fetch_add(1, std::memory_order_relaxed);
    }
    void decIgnoredLocalPaths() noexcept
    {
        m_ignoredLocalPaths.fetch_sub(1, std::memory_order_relaxed);
    }
    /// The next-link-id counter (outgoing link ids of the path and its local paths).
    std::atomic<std::uint32_t>& linkIdCounter() noexcept { return m_linkCounter; }

    // The hooks of a main path's finished list (a local path is in at most one).
    SubPath* m_localListPrev = nullptr;
    SubPath* m_localListNext = nullptr;

private:
    std::atomic<std::int32_t> m_ignoredLocalPaths{0};
    // Method nodes.
public:
    /// Method enter's node (from allocateNode, filled): the current node becomes its parent
    /// (a child call, changed, its span stamped with the new node's start under the span
    /// protocol); the node takes the data staged for it and the caller's span id (the external
    /// one, else that of the link the caller names, else a random one) and becomes the current
    /// node.
    void addMethodNode(Correlation& correlation, Node::UniquePtr node,
                       const MethodNodeParameter& parameter);

    // Autosensor records of local links.
public:
    /// On a main path: the sample goes to the record of the link, thread and sample type.
    bool setAutoSensorAttachmentField(std::uint16_t linkId, std::uint16_t generation,
                                      const AutoSensorContext& context);
    // The span export.
public:
    /// The `trace.capture.reasons` span attribute of the path's capture reason, built on first
    /// request and kept until the path is released; null without a reason.
    const std::shared_ptr<const Attribute>& getTraceCaptureReasonsAttribute();
    /// A root path captured by adaptive traffic management (ATM alone) while a fixed agent
    /// exponent (0..7) is configured, and without outgoing link, reports FIXED instead (and
    /// the cached attribute is dropped).
    void applyFixedCaptureReason(const Correlation& correlation);

private:
    std::shared_ptr<const Attribute> m_traceCaptureReasonsAttribute;
    bool m_traceCaptureReasonsAttributeBuilt = false;
};

} // namespace correlation
