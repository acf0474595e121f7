#pragma once

#include <correlation/Handles.h>
#include <correlation/aggregation/AggregationCounts.h>
#include <correlation/aggregation/AggregationResult.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/LocalLinkIds.h>
#include <correlation/node/NodeAttachments.h>
#include <correlation/spanprotocol/SpanId.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace agent::communication {
struct SendContext;
}
namespace protostream::protocols::messages {
class NodeMessageEncoder;
}

namespace correlation {

class Aggregator;
class Attachment;
class Correlation;
class Link;
class MainPathInfo;
class NodePool;
class ResponseTaggingHeaders;
class SpanAttachment;
class SubPath;
struct LocalPathControlContext;
struct NodeProcessingContext;
struct NodeSerializationContext;
namespace span {
class Span;
class SpanExportBuilder;
} // namespace span

/// The instrumented method a node records (an id of the method registry).
using MethodId = std::uint64_t;
/// The sensor that created a node or started a path; -1 none.
using SensorId = std::int32_t;

class Node;

/// The debug text a node collects while it is written (only with path-processing debug on): a
/// text and lines below it; the serializer logs it.
struct NodeLoggingContent {
    NodeLoggingContent() { text.reserve(512); }
    std::string text;
    std::vector<std::string> lines;
};

/// Gives a node back to the pool it came from.
struct NodeDeleter {
    void operator()(Node* node) const noexcept;
};

/// One entry of a sub-path: an instrumented method call between enter and exit, or an event
/// inside one (a link to another process, a logging or an exception event). Pooled: the
/// constructor is also the reset of a node that goes back to the pool. That reset is a
/// default initialisation (no zero fill first): every member needs an initialiser of its own,
/// or it would keep the previous call's value.
///
/// Written by the thread that holds the path through its access guard; the sending thread
/// reads it. The flags it reads while the path runs (completed, exited, content changed,
/// finished) are atomics and are set last.
class Node {
public:
    /// The node kind; its text is kindName().
    enum Type : std::uint8_t { Unknown = 0, Method = 1, Link = 2, Logging = 3, Exception = 4 };

    using UniquePtr = std::unique_ptr<Node, NodeDeleter>;

    /// Creator values of the upper four bits of `creator`.
    static constexpr std::uint8_t CREATOR_SDK = 1;
    /// A span kind set through setSpanKind wins over kinds of lower priority.
    static constexpr std::uint8_t SPAN_KIND_PRIORITY_SET = 5;

    Node() noexcept = default;
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    /// "Unknown", "Method", "Link", "Logging", "Exception" or "Undefined".
    static const char* kindName(std::uint8_t kind) noexcept;

    // ---- Identity -------------------------------------------------------------------------
    MethodId methodId = 0;
    /// On a local path's nodes (with resource attributes on): the local link the path
    /// continues, whose creating node's resource attributes the node's span takes.
    std::uint16_t pathLocalLinkId = 0;
    std::uint16_t pathLocalLinkGeneration = 0;
    SerialNo serialNo = 0;
    SensorId sensorId = -1;
    /// Position in the sub-path's message; -1 until the node is prepared for sending.
    std::int32_t indexNo = -1;
    /// Call depth; 0 for the root node.
    std::uint16_t depth = 0;
    /// Category of the method (shown in the debug text).
    std::uint16_t methodCategory = 0;
    Type type = Unknown;
    /// Bit 0 artificial ("art"), bit 1 dropped ("drp").
    std::uint8_t marks = 0;
    /// Upper four bits: the creator (CREATOR_SDK).
    std::uint8_t creator = 0;
    /// The flag word the method enter hands over, of which the node keeps the parts: bits 0
    /// to 7 the marks, 8 to 15 the creator byte, 16 to 31 the method category.
    std::uint32_t flagWord() const noexcept
    {
        return static_cast<std::uint32_t>(marks) | static_cast<std::uint32_t>(creator) << 8 |
               static_cast<std::uint32_t>(methodCategory) << 16;
    }
    void setFlagWord(std::uint32_t word) noexcept
    {
        marks = static_cast<std::uint8_t>(word);
        creator = static_cast<std::uint8_t>(word >> 8);
        methodCategory = static_cast<std::uint16_t>(word >> 16);
    }
    /// An artificial node (flag word bit 0) stands for no method of its own.
    bool isArtificial() const noexcept { return (marks & 1U) != 0; }
    /// The calling node; null for the root node.
    Node* parent = nullptr;

    // ---- Times (nanoseconds; entry and exit relative to the path start) ------------------
    std::int64_t entryTime = -1;
    std::int64_t exitTime = -1;
    /// The 32-bit exit field of the wire record; -1 until the node exits.
    std::int32_t exitTime32 = -1;
    /// A time the caller supplied for the node (the wire's external time); -1 none.
    std::int64_t externalTime = -1;
    /// The caller's reference time at entry; -1 none (see addReferenceTime).
    std::int64_t referenceTime = -1;
    std::int64_t duration = -1;
    std::int64_t entryCpuTime = -1;
    std::int64_t cpuTime = -1;
    std::int64_t childrenDuration = 0;
    std::int64_t childrenCpuTime = 0;
    std::int64_t suspensionCpuTime = 0;
    std::int64_t idleTime = 0;
    std::int64_t suspensionSelfTime = 0;
    std::int64_t waitTime = 0;
    std::int64_t syncTime = 0;
    /// The measurement window (pause): -1 none open, -2 open but not measurable.
    std::int64_t pauseStartTime = -1;
    std::int64_t pauseStartCpu = -1;
    /// 1: the window's wall time counts as idle time.
    std::uint8_t pauseKind = 1;
    std::int64_t allocationStart = -1;
    std::int64_t allocatedBytes = 0;
    std::int64_t childrenAllocatedBytes = 0;

    // ---- Span ------------------------------------------------------------------------------
    SpanId spanId{};
    bool hasSpanId = false;
    /// The chosen span kind and the priority it was proposed with. An application thread may
    /// choose while the sending thread reads the kind for the node's span: one atomic word.
    std::int32_t spanKind() const noexcept
    {
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(m_spanKindChoice.load(std::memory_order_acquire)));
    }
    std::uint8_t spanKindPriority() const noexcept
    {
        return static_cast<std::uint8_t>(m_spanKindChoice.load(std::memory_order_acquire) >> 32);
    }
    /// Takes the kind when the priority is higher than that of the kind chosen so far; true
    /// when taken.
    bool proposeSpanKind(std::int32_t kind, std::uint8_t priority) noexcept;
    /// When a link was last propagated from the node's span (agent clock, ns); 0 never.
    std::int64_t spanLastPropagateTime = 0;
    void setSpanLastPropagateTime(std::int64_t time) noexcept { spanLastPropagateTime = time; }

    // ---- Marks written by the owning thread ---------------------------------------------
    bool sentFinal = false;
    bool completedAtCollection = false;
    bool aggregatable = false;
    bool childCall = false;
    bool unused = false;
    bool aggregationSequenceOpen = false;
    bool aggregationSequenceClosed = false;
    bool shortNodeDrop = false;
    bool localLinkDataPresent = false;
    bool customServicePresent = false;
    /// Raised when an attachment is added or a custom service is put on the node.
    bool serviceData = false;
    bool databaseNode = false;
    bool attachmentsAdded = false;
    bool aggregationCandidate = false;
    bool aggregationHead = false;
    bool aggregationFinished = false;
    bool notAggregated = false;
    bool hasAggregatedAttachments = false;
    bool completedForAggregation = false;
    bool excludedFromAggregation = false;
    bool aggregationRoot = false;
    bool aggregationInfo = false;
    bool exceptionSeen = false;
    bool exitByException = false;
    bool asynchronousLink = false;
    bool useLinkNodeVersion = false;
    bool requestServiceCallAttributes = false;
    bool requestUplink = false;
    bool requestHostName = false;
    bool requestApplicationId = false;
    /// Sent for the last time or merged into an aggregation: the deferred node tasks pass it
    /// over and the deletion task may release it.
    bool done = false;
    /// Never released by the deletion task.
    bool kept = false;
    /// Work the sending cycle still has to do on the node; the sub-path ORs these bits into
    /// its aggregation-pending flags.
    std::uint16_t processingPending = 0;

    // ---- Marks read by the sending thread -----------------------------------------------
    bool isCompleted() const noexcept;
    /// A method node still without duration gets duration 0; returns the previous mark.
    bool markCompleted() noexcept;
    /// The mark alone, for a node whose times are set (method exit).
    void setCompleted() noexcept { m_completed.store(true, std::memory_order_release); }
    bool isExited() const noexcept { return m_exited.load(std::memory_order_acquire); }
    void setExited() noexcept { m_exited.store(true, std::memory_order_release); }
    bool isFinished() const noexcept { return m_finished.load(std::memory_order_acquire); }
    void setFinished(bool value) noexcept { m_finished.store(value, std::memory_order_release); }
    bool isContentChanged() const noexcept
    {
        return m_contentChanged.load(std::memory_order_acquire);
    }
    void setContentChanged(bool value) noexcept
    {
        m_contentChanged.store(value, std::memory_order_release);
    }
    bool isLocalLinkAnchor() const noexcept { return localLinkIds.isAnchor(); }
    /// Calls that still use the node (the attachment lookup's node guard counts itself here).
    std::atomic<std::uint8_t>& apiUseCount() noexcept { return m_apiUseCount; }

    /// The local links created on the node and its allowance of local-path children.
    LocalLinkIds localLinkIds;

    // ---- Times at exit and in between ------------------------------------------------
    /// Closes the node's times at exit: duration, CPU time within the duration, the parent's
    /// children sums; negative durations and implausible CPU times are corrected and logged.
    void setExitTimes(Correlation& correlation, const SubPath& subPath, Node* parentNode,
                      std::int64_t exitNanos, std::int64_t exitCpuNanos);
    /// Opens the measurement window; false when one is open already. Negative times are kept
    /// as -2 (not measurable).
    bool beginPause(std::int64_t time, std::int64_t cpuTime, std::uint8_t kind) noexcept
    {
        if (pauseStartTime != -1 || pauseStartCpu != -1) {
            return false;
        }
        pauseStartTime = time < 0 ? -2 : time;
        pauseStartCpu = cpuTime < 0 ? -2 : cpuTime;
        pauseKind = kind;
        return true;
    }
    /// Closes the window: its wall time goes to the idle time (kind 1 only), its CPU time to
    /// the suspension CPU time of this node and every ancestor. False when none is open.
    bool endPause(std::int64_t time, std::int64_t cpuTime) noexcept;
    /// Adds (reference - referenceTime) to the idle time when both are not negative.
    void addReferenceTime(std::int64_t reference) noexcept
    {
        if (reference >= 0 && referenceTime >= 0) {
            idleTime += reference - referenceTime;
        }
    }
    /// Closes a window still open at the node's exit without counting it: opened at the
    /// node's own enter it spans the node's whole run, which is no suspension (its wall time
    /// would turn every node's duration into idle time, its CPU time is in the exit's CPU
    /// time already). False when none was open.
    bool dropPause() noexcept
    {
        if (pauseStartTime == -1 && pauseStartCpu == -1) {
            return false;
        }
        pauseStartTime = -1;
        pauseStartCpu = -1;
        return true;
    }
    /// CPU time minus children CPU time when positive, else 0.
    std::int64_t getCpuSelfDuration() const noexcept;
    /// Folds another node's times into this one (aggregation).
    void mergeTimesFrom(const Node& other) noexcept;

    // ---- Links and spans -----------------------------------------------------------------
    /// For link nodes: takes the link over under the node lock, marks the content changed and
    /// the node completed.
    void setLink(std::shared_ptr<correlation::Link> link, bool synchronous);
    std::shared_ptr<correlation::Link> getLink() const;
    /// For link nodes of ra4 and trace-context links: compares the link's span id with the
    /// parent's; equal ids let the node use the link-node version (and clear the link's own
    /// span-id mark), differing or missing ones are reported once per correlation.
    void checkLinkSpanId(Correlation& correlation, const SubPath& subPath);
    /// A completed top node (depth 0) takes the path's top-node span attributes.
    void onTopNodeCompleted(Correlation& correlation, SubPath& subPath);
    /// Takes the kind unless a kind of priority 5 or higher is set.
    void setSpanKind(std::int32_t kind) noexcept
    {
        static_cast<void>(proposeSpanKind(kind, SPAN_KIND_PRIORITY_SET));
    }

    // ---- Texts -------------------------------------------------------------------------------
    std::string toDebugString(const Correlation& correlation) const;
    std::string toTimesString() const;
    /// Changes the logging content (created first when missing) under the node lock.
    void updateLoggingContent(const std::function<void(NodeLoggingContent&)>& change);
    bool hasLoggingContent() const;
    /// Logs the collected text and lines at debug level (when the log takes it) and drops
    /// the logging content.
    void dumpLoggingContent(Correlation& correlation);

    /// The node's spin word: guards the link, the attachment table, the aggregation content
    /// and the resource attributes against the sending thread.
    std::int32_t& lockWord() const noexcept { return m_lock; }

    // ---- Membership ------------------------------------------------------------------------
    /// The pool the node returns to; set by the pool.
    NodePool* pool() const noexcept { return m_pool; }
    void setPool(NodePool* pool) noexcept { m_pool = pool; }
    /// The next node of the sub-path's node list (in order of creation); null for the last.
    Node* nextInPath() const noexcept { return m_nextInPath; }
    /// In a forked child: frees the node's spin words that a thread of the parent may have held.
    void resetLocksAfterFork() noexcept
    {
        m_lock = 0;
        localLinkIds.resetLockAfterFork();
    }
    void setNextInPath(Node* next) noexcept { m_nextInPath = next; }

    // ---- Serialisation -------------------------------------------------------------------
    /// The entry time and elapsed CPU time were written (first pass).
    bool entryWritten = false;
    /// The method identity (method id, category, creator, artificial mark, span id) was
    /// written.
    bool headerWritten = false;
    /// Writes the node's record for one pass (`final`: its last) and returns the final mark.
    /// A link node writes only in its final pass and only while it holds its link.
    bool toProtobufOutputStream(Correlation& correlation, const NodeProcessingContext& processing,
                                protostream::protocols::messages::NodeMessageEncoder* encoder,
                                agent::communication::SendContext& sendContext,
                                MainPathInfo* mainPathInfo, bool final);
    /// Index, type and depth on every pass; entry time and elapsed CPU time once.
    void headerNodeToProtobufOutputStream(NodeSerializationContext& context);
    /// The header, the link (released once written) and the link type and sensor.
    void linkNodeToProtobufOutputStream(NodeSerializationContext& context);
    /// One line an hour when a link node goes out long after its link was made.
    void reportDelayedSending(Correlation& correlation, const correlation::Link& link) const;
    /// The header, the method identity once, end data in the final pass, the custom service
    /// once, resource attributes, attachments and span attributes.
    void contentNodeToProtobufOutputStream(NodeSerializationContext& context,
                                           MainPathInfo* mainPathInfo);
    void serializeResourceAttributes(NodeSerializationContext& context,
                                     protostream::protocols::messages::NodeMessageEncoder& encoder);
    /// Takes the span attributes (and pending span links as "span.links") out of the node and
    /// writes them.
    void serializeSpanAttributes(NodeSerializationContext& context,
                                 protostream::protocols::messages::NodeMessageEncoder& encoder);
    /// The logging content the node writes into in this pass (a fresh one replaces the last).
    NodeLoggingContent* renewLoggingContent();

    // Operations of other node areas join here as their owners build them: attachments
    // (addAttachment, next-node attachments, handle release), spans (createSpan, span links,
    // events, attributes, names), resource attributes, aggregation, serialisation and
    // releaseResources.

    // Attachments, attributes and span events.

    /// Adds one attachment: refused (false) when null, entry-only after entry with the entry
    /// check on, of another node's serial number, or when the table is full.
    bool addAttachment(Correlation& correlation, SubPath* subPath,
                       std::shared_ptr<Attachment> attachment, bool entryCheck);
    /// Adds the attachments staged for this node; a refused one has its handle released. The
    /// batch is left holding no attachment.
    void addAttachments(Correlation& correlation, SubPath* subPath,
                        std::span<std::pair<std::int32_t, std::shared_ptr<Attachment>>> batch,
                        bool entryCheck, bool duplicateCheck);
    /// The node's attachment of the type, or null (under the node lock).
    std::shared_ptr<Attachment> getAttachment(std::int32_t type) const;
    /// The node's attachment of the type, made from the correlation's pool and added when the
    /// node has none; null when the pool or the node refuses it. Two threads that add one each
    /// both get the first in the table.
    std::shared_ptr<Attachment> ensureAttachment(Correlation& correlation, std::int32_t type);
    /// Copies of the node's attachments, in table order.
    void copyAttachments(std::vector<std::shared_ptr<Attachment>>& out) const;
    /// Asks the cache for the node's attachments (a hint only: nothing is read of them).
    void prefetchAttachments() const noexcept;
    /// The same into room of the table's size, without allocating: how many were copied.
    std::size_t
    copyAttachments(std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY>& out) const;
    std::uint8_t attachmentCount() const;
    /// Releases the handles of the node's attachments in the path's table.
    void releaseAttachmentHandles(SubPath& subPath);

    /// Adds the set to the node's resource attributes (all or nothing, 64 at most; a key
    /// present already takes the new value). Refused once the node completed, its inheritance
    /// is being resolved or it was serialised; an empty set always succeeds.
    util::Result setResourceAttributes(ResourceAttributes attributes);
    /// One resource attribute, refused as setResourceAttributes refuses.
    util::Result setResourceAttribute(util::HashableString key, CaptureValue value);
    /// A copy of the resource attributes; empty without any.
    ResourceAttributes resourceAttributes() const;
    /// The node takes the collected set (an empty one is ignored), releasing its own; not
    /// once it completed or its resolution or serialisation is final.
    void takeResourceAttributes(std::shared_ptr<ResourceAttributes> attributes);
    /// The node's shared set; null without one.
    std::shared_ptr<ResourceAttributes> getResourceAttributes() const;
    /// Inherits the given set: a node without a set shares it, a node with one adds the
    /// entries it lacks (its own values win; the 64-entry limit keeps what fits).
    void mergeResourceAttributes(const std::shared_ptr<ResourceAttributes>& attributes);
    /// Inherits what the node's caller resolved (callers first, so attributes flow down from
    /// the top node) or, for the first node of a local path, what the node that created the
    /// local link keeps in the main path's information. Once per node.
    void resolveResourceAttributes(const MainPathInfo* mainPathInfo);
    /// Whether the node was serialised at least once (its resource attributes are sent).
    bool areResourceAttributesSerialized() const;
    void setResourceAttributesSerialized();

    /// Where addSpanAttributes puts a set.
    enum SpanAttributeTarget : std::uint8_t {
        SPAN_ATTRIBUTES = 0,
        PROPAGATED_SPAN_ATTRIBUTES = 1,
        /// A copy into the span attributes, then the set into the propagated ones.
        BOTH_SPAN_ATTRIBUTE_SETS = 2,
    };
    using OverwritePolicy = SpanAttributes::OverwritePolicy;
    util::Result addSpanAttributes(SpanAttributes attributes,
                                   SpanAttributeTarget target = SPAN_ATTRIBUTES,
                                   OverwritePolicy policy = OverwritePolicy::Overwrite);
    /// addSpanAttributes for a caller that holds the node lock.
    util::Result addSpanAttributesLocked(SpanAttributes attributes, SpanAttributeTarget target,
                                         OverwritePolicy policy);
    SpanAttributes spanAttributes() const;
    /// The propagated span attributes (null without any); the node keeps an empty set.
    std::unique_ptr<SpanAttributes> takePropagatedSpanAttributes();
    /// Appends a span link of the node itself (sent as "span.links"); false when maxLinks is
    /// 0, the node completed or holds maxLinks.
    bool addSpanLink(SpanLink link, std::uint32_t maxLinks);

    /// Hands a span event to the node's span attachment, made from the pool on first use;
    /// false when the pool or the node's table has no room, or 128 events are pending.
    bool appendSpanEvent(Correlation& correlation, const SpanEvent& event);
    /// The node's own span links, then those its span attachment holds (copies).
    std::vector<SpanLink> spanLinks() const;
    /// The span events its span attachment holds (copies).
    std::vector<SpanEvent> spanEvents() const;
    void setCustomService(util::HashableString value);
    std::optional<util::HashableString> customService() const;
    void setSpanName(std::string name);
    std::optional<std::string> spanName() const;
    /// Takes the host-name items over (appended to those the node has).
    void setHostnameItems(std::vector<HostnameItem> items);
    bool hasHostnameItems() const;
    /// The attributes of the items whose host name is resolved now (those items are cleared;
    /// the vector goes once all are), and whether every item was resolved.
    std::pair<std::optional<SpanAttributes>, bool>
    tryGetHostnameAttribute(Correlation& correlation);
    /// Adds the resolved items' attributes to the span attributes (existing keys win); an item
    /// still unresolved when the node has completed is reported (info, limited).
    void collectResolvedSpanAttributes(Correlation& correlation);

    // ---- Attachment marks and the sending thread's attachment work ---------------------------
    // (NodeAttachmentMarks.cpp). The marks are set under the node lock when an attachment is
    // added.
    /// An external call attachment (type 90) is on the node.
    bool externalCallNode = false;
    /// A custom-service or service-call-attributes attachment (type 33 or 35) is on the node.
    bool customServiceNode = false;
    /// An SQL result-set aggregation attachment (type 81) is on the node.
    bool resultSetAggregationPresent = false;
    /// A span attachment (type 107) is on the node.
    bool spanAttachmentPresent = false;
    /// An attachment waits for its URI processing.
    bool uriPending = false;
    /// The connection pool's service type was handed to the SQL attachment.
    bool connectionPoolApplied = false;
    /// The aggregation key set's keys were removed from the span attributes.
    bool aggregationKeysRemoved = false;

    /// Takes the node's first attachment of the type out of its table (aggregation moves it to
    /// another node); null when there is none.
    std::shared_ptr<Attachment> removeAttachment(std::int32_t type);
    /// Appends a table entry without the checks of addAttachment (aggregation shares an
    /// attachment with the aggregated node); false when the table is full.
    bool appendAttachmentEntry(std::int32_t type, std::shared_ptr<Attachment> attachment);
    /// Puts the attachment into the slot of the type (the table keeps its order); false, and
    /// the table unchanged, when the node holds no attachment of the type.
    bool replaceAttachment(std::int32_t type, std::shared_ptr<Attachment> attachment);
    /// Hands the attachments that keep a host name to the correlation's host-name processing
    /// and runs the URI processing of those whose URI waits for it. True when no host-name
    /// resolution is pending (the node then asks no more).
    bool processHostnameAndUri(Correlation& correlation, const NodeProcessingContext& context);
    /// Whether host-name or URI work waits, read under the node lock (the marks are written
    /// by the application thread when it adds an attachment).
    bool hasHostnameOrUriWork() const noexcept;
    /// Once per node holding both: the connection pool derives its service type, and the SQL
    /// attachment takes it (each under its own lock, never both at once).
    void applyConnectionPoolToSql();
    /// Whether the attachments that aggregation reads are complete: always without
    /// aggregation info; not while the pool's service type still waits to be handed to the SQL
    /// attachment, or the SQL attachment is not ready under the correlation's settings.
    bool isAggregationInfoReady(const Correlation& correlation) const;
    /// Hands a span link to the node's span attachment, as appendSpanEvent does.
    bool appendSpanLink(Correlation& correlation, const SpanLink& link);
    /// The node's span attachment (type 107), made from the pool and added when missing; null
    /// when that is refused.
    std::shared_ptr<SpanAttachment> ensureSpanAttachment(Correlation& correlation);
    /// This node or the nearest caller that is a call node; null when there is none.
    Node* findCallNodeAncestor() noexcept;
    /// At method exit: the rows the node's result-set aggregation attachment counted (when
    /// above 0) go into the aggregation content with the SQL attachment's fetch size.
    void takeResultSetAggregation();
    /// Adds the numeric values of the key set's keys of the scope that the source node's span
    /// attributes hold to this node's values (both must hold the key).
    void mergeAggregationKeyValues(const AttributeKeySet& keys, std::int32_t scope,
                                   const Node& source);
    /// Erases the key set's keys from the span attributes, once.
    void removeAggregationKeys(const AttributeKeySet& keys);
    /// The identity hash of the key set's text values in the span attributes; 0 without any.
    std::uint64_t hashAggregationKeyValues(const AttributeKeySet& keys) const;

private:
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_exited{false};
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_contentChanged{false};
    std::atomic<std::uint8_t> m_apiUseCount{0};
    /// Priority in bits 32-39, kind in bits 0-31.
    std::atomic<std::uint64_t> m_spanKindChoice{0};
    mutable std::int32_t m_lock = 0;
    NodePool* m_pool = nullptr;
    Node* m_nextInPath = nullptr;
    std::shared_ptr<correlation::Link> m_link;

    // Attachments, attributes and span events (under the node's spin word).
    NodeAttachments m_attachments;
    std::shared_ptr<ResourceAttributes> m_resourceAttributes;
    /// 0 none, 1 resolving or resolved, 2 final.
    std::atomic<std::uint8_t> m_resourceResolutionState{0};
    /// 0 never, 1 once, 2 final.
    std::atomic<std::uint8_t> m_serializedState{0};
    std::unique_ptr<SpanAttributes> m_spanAttributes;
    std::unique_ptr<SpanAttributes> m_propagatedSpanAttributes;
    std::vector<SpanLink> m_spanLinks;
    std::optional<util::HashableString> m_customService;
    std::optional<std::string> m_spanName;
    std::unique_ptr<std::vector<HostnameItem>> m_hostnameItems;

    // Response tagging headers the application set for the node's response.
public:
    /// Hands the headers to the node's response-tagging attachment, made from the
    /// correlation's pool on first use (the caller's pointer is emptied); the attachment sends
    /// every set once, with the finished node. False, and the headers stay with the caller,
    /// for a node that is not an open method node or when the pool refuses the attachment.
    bool setResponseTaggingHeaders(Correlation& correlation,
                                   std::unique_ptr<ResponseTaggingHeaders>& headers);

    // Spans of the span protocol (written and read by the sending thread only).
public:
    /// Makes the node's span with the start time (nanoseconds since the epoch), which is also
    /// its last serialisation; a node that has a span keeps it.
    void createSpan(std::int64_t startTime);
    const std::shared_ptr<span::Span>& span() const noexcept { return m_span; }
    /// Brings the node's span up to date and files it in the cycle's export under its trace
    /// group when it is due. True when the span was filed.
    bool serializeNodeAsSpan(Correlation& correlation, SubPath& path,
                             LocalPathControlContext& context, span::SpanExportBuilder& builder);
    /// Whether the span is sent in the pass at now; fills its identity on its first due pass
    /// and its times, kind, name and attributes on every full one.
    bool syncNodeToSpan(Correlation& correlation, SubPath& path, std::int64_t now);
    /// A link node without a span of its own, in its final pass: its link becomes a span link
    /// (with the node's span attributes) of the parent's span, or, a custom link, the parent
    /// span's custom tag.
    void prepareLinkNodeForSpanSerializing(Correlation& correlation, SubPath& path, bool final);
    /// The attachments' span kinds and attributes into the span (what the span holds wins);
    /// one attachment that fails is logged and passed over.
    void copyAttachmentsToSpanAttributes(Correlation& correlation, const SubPath& path);
    /// A completed node's aggregation counts (of more than one execution) as span attributes.
    void copyAggregationData(Correlation& correlation);
    /// A completed node's span attributes of the correlation's propagation list go to the
    /// path's top node.
    void propagateSpanAttributes(Correlation& correlation, SubPath& path);
    /// The node's own span links go into its span.
    void moveSpanLinksToSpan(Correlation& correlation);

private:
    std::shared_ptr<span::Span> m_span;
    // Node aggregation: the verdict, the aggregated content and the results passed on.
public:
    /// The aggregator's last verdict on the node.
    AggregationResult aggregationResult;
    /// Low contributors of other methods were merged in; the method id is the rule's.
    bool relabelled = false;
    /// The node holds an attachment result (result-set rows) still to hand to its attachment.
    bool attachmentResultPending = false;

    /// Asks the aggregator for a verdict and applies it: the node becomes an aggregated node,
    /// is merged into one (and marked unused), is dropped, or stays as it is.
    void aggregate(Correlation& correlation, SubPath& subPath, Aggregator* aggregator);
    /// Creates the aggregation content with its start values unless it exists.
    void ensureAggregationContent();
    /// Changes the aggregation content (created first when missing) under the node lock.
    void updateAggregationContent(const std::function<void(NodeAggregationContent&)>& change);
    /// A copy of the aggregation content; nothing without one.
    std::optional<NodeAggregationContent> aggregationContent() const;
    /// Writes the aggregation content's records into the node's record: on a method node the
    /// SQL-prepare counts, the result-set record, then the aggregation message when it counts
    /// more than one execution, or any when the prepared statements counted one; on other
    /// nodes the aggregation message alone. Nothing without content.
    void serializeAggregationContent(NodeSerializationContext& context);
    /// Records the rows a result set of the node read; they are handed to the node's SQL
    /// attachment when the result is passed on.
    void setResultSetAggregation(std::int32_t rowCount, std::int32_t fetchSize,
                                 std::int64_t duration);
    /// The result-set rows (no data, 0, 0, -1 without aggregation content).
    ResultSetAggregation getResultSetAggregation() const;
    /// Hands the recorded result-set rows to the node's SQL attachment (rows returned, fetch
    /// size) and clears the pending mark.
    void passAttachmentResult(Correlation& correlation);
    /// Cuts the node's service-call attributes to the path's remaining budget (a node of depth
    /// 0 keeps them all).
    void limitServiceCallAttributes(std::int32_t& budget);
    /// Turns the tags the node's uplink attachment collected into caller entries.
    void processUplinkTags(Correlation& correlation);

private:
    std::unique_ptr<NodeAggregationContent> m_aggregationContent;
    std::unique_ptr<NodeLoggingContent> m_loggingContent;

    // ---- Call-node mark, resource-attribute back links and release -----------------------
public:
    /// Set when an attachment that makes its node a call node was added.
    bool isCallNode() const noexcept { return m_callNode.load(std::memory_order_acquire); }
    /// Asks the added attachment whether it makes the node a call node, until one did.
    void markIfCallAttachment(Correlation& correlation, const std::shared_ptr<Attachment>& added);
    /// Hands the node's resource attributes to the link records of the local links created on
    /// it, which forget the node (while it is serialised). A failed consistency check of the
    /// records is logged and swallowed.
    void releaseResourceAttributeBackLink(Correlation& correlation, MainPathInfo* mainPathInfo);
    /// Before the node is written as a span: a finished anchor tells the main path's link
    /// records that it was sent; with resource attributes on, a method node never serialised
    /// resolves what it inherits, the back link is released and the node counts as
    /// serialised.
    void prepareSpanSerialization(Correlation& correlation, SubPath& path,
                                  MainPathInfo* mainPathInfo, bool final);
    /// Gives up what the node holds when it is released: attachments, link, custom service,
    /// aggregation content, logging content, the back links of its local links (they keep
    /// the resource attributes when those are on) and its attribute sets and span links.
    void releaseResources(Correlation& correlation, SubPath* subPath);
    /// The link records of the node's local links forget the node and keep its resource
    /// attributes (when asked to). Throws util::AssertionErrorException for an entry outside
    /// the records.
    void handBackLocalLinks(MainPathInfo& table, bool withAttributes);
    /// 0 none, 1 resolving or resolved, 2 final.
    std::uint8_t resourceResolutionState() const noexcept
    {
        return m_resourceResolutionState.load();
    }

private:
    /// handBackLocalLinks with a failed check logged, naming the phase ("serializing",
    /// "releasing").
    void releaseBackLink(Correlation& correlation, MainPathInfo* mainPathInfo, bool withAttributes,
                         const char* phase);

    std::atomic<bool> m_callNode{false};
};

} // namespace correlation
