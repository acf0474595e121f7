// A node as a span of the span protocol: its span is brought up to date with what the node
// collected and filed in the cycle's export under its trace group.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AggregationAttachment.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/SpanAttachment.h>
#include <correlation/linking/Link.h>
#include <correlation/node/NodeClassification.h>
#include <correlation/spanprotocol/CSEGroupingKey.h>
#include <correlation/spanprotocol/Span.h>
#include <correlation/spanprotocol/SpanExportBuilder.h>
#include <correlation/subpath/LocalPathControlContext.h>
#include <correlation/subpath/SubPath.h>

#include <instrumentation/core/IMethodRegistry.h>
#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <span>

namespace correlation {

namespace {

constexpr std::int32_t SPAN_KIND_INTERNAL = 1;
/// The mark of a link that brought a span id of its own (its link byte).
constexpr std::uint8_t LINK_HAS_OWN_SPAN_ID = 1;

bool verboseDebug(Correlation& correlation)
{
    return correlation.isVerboseSpanLogging() &&
           util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
}

/// Where the node's code is: the class, method and file names of its method as the method
/// registry knows them, each only when not empty and in its own character set. A core without
/// a registry (a test's) adds none rather than fail the path's spans.
void addCodeLocation(const Correlation& correlation, std::uint64_t methodId, span::Span& span)
{
    instrumentation::core::IMethodRegistry* registry = correlation.methodCache();
    if (methodId == 0 || registry == nullptr) {
        return;
    }
    const instrumentation::core::MethodDescriptorPtr method = registry->getMethod(methodId);
    if (method == nullptr) {
        return;
    }
    const auto add = [&span](const char* key, const basics::string::EncodedString& name) {
        if (!name.empty()) {
            span.addAttribute(util::HashableString(key), CaptureValue(util::HashableString(name)));
        }
    };
    add("code.namespace", method->getClassName());
    add("code.function", method->getMethodName());
    add("code.filepath", method->getFileName());
}

/// The path's own parent of its top node: the span id handed in with the path, else the
/// parent span of its incoming link; none when all zero.
std::optional<SpanId> topNodeParent(const SubPath& path)
{
    if (path.externalSpanId() && isValidSpanId(*path.externalSpanId())) {
        return *path.externalSpanId();
    }
    if (const std::optional<SubPath::SpanContext> parent = path.getParentSpanContext();
        parent && isValidSpanId(parent->spanId)) {
        return parent->spanId;
    }
    return std::nullopt;
}

/// The top node's parent as the path's incoming link names it: the own tag's span id as the
/// tenant parent, the W3C parent id as the parent, and the link's own reference (custom tag,
/// mobile tag or link id). True when the link gave a parent span id.
bool takeParentFromLink(span::Span& span, const Link& link)
{
    const auto [tenantParent, parent] = link.getSpanIdPair();
    if (tenantParent) {
        span.tenantParentSpanId = *tenantParent;
    }
    if (parent) {
        span.parentSpanId = *parent;
    }
    switch (link.getLinkType()) {
    case Link::TYPE_CUSTOM:
        span.setCustomTag(link, CustomTag::Incoming);
        break;
    case Link::TYPE_MOBILE:
        span.setMobileTag(link);
        break;
    default:
        // A link without link id (-1) names none; its low bits would be taken for one.
        if (const std::int32_t word = link.getLinkIdWord(); word != -1) {
            span.parentFwTagEncodedLinkId = static_cast<std::int32_t>(
                static_cast<std::uint32_t>(word) & SpanLink::LINK_ID_MASK);
        }
        break;
    }
    return tenantParent.has_value() || parent.has_value();
}

/// A link node's link as a span link or custom tag of the span (a link node of the span's
/// node or of its child).
void addLinkToSpan(span::Span& span, const Link& link, const SpanAttributes* attributes)
{
    if (link.getLinkType() == Link::TYPE_CUSTOM) {
        span.setCustomTag(link, CustomTag::Outgoing);
        return;
    }
    SpanLink spanLink = SpanLink::fromLink(link);
    if (attributes != nullptr) {
        spanLink.addAttributes(*attributes);
    }
    span.links.push_back(std::move(spanLink));
}

void makeSpan(Node& node, const SubPath& path)
{
    // The span starts with the node: its entry on the path's clock.
    node.createSpan(path.startNanos() + std::max<std::int64_t>(node.entryTime, 0));
}

} // namespace

void Node::createSpan(std::int64_t startTime)
{
    if (!m_span) {
        m_span = std::make_shared<span::Span>(startTime);
    }
}

bool Node::serializeNodeAsSpan(Correlation& correlation, SubPath& path,
                               LocalPathControlContext& context, span::SpanExportBuilder& builder)
{
    bool filed = false;
    makeSpan(*this, path);
    // The node's last pass: the path's last, or the first after the node completed.
    const bool final = context.final || isCompleted();
    const std::shared_ptr<correlation::Link> link = type == Link ? getLink() : nullptr;
    if (link && final && link->getLinkByte() == LINK_HAS_OWN_SPAN_ID) {
        // The link brought a span id of its own: the link node stands for that span.
        if (const std::optional<SpanId> own = link->getSpanId()) {
            spanId = *own;
            hasSpanId = true;
        }
        static_cast<void>(chooseSpanKind(*this, spankind::KIND_LINK, spankind::PRIORITY_LINK));
        addLinkToSpan(*m_span, *link, nullptr);
    }
    if (type == Link && parent != nullptr && (!hasSpanId || !isValidSpanId(spanId))) {
        prepareLinkNodeForSpanSerializing(correlation, path, final);
    } else {
        prepareSpanSerialization(correlation, path, path.localLinkTable(), final);
        if (isCompleted()) {
            copyAggregationData(correlation);
        }
        if (syncNodeToSpan(correlation, path, context.now)) {
            m_span->mLastSerializeTime = context.now;
            builder.addSpan(span::CSEGroupingKey(TraceId(m_span->traceId), path.pathInfo()),
                            m_span);
            filed = true;
        }
    }
    setContentChanged(false);
    return filed;
}

void Node::prepareLinkNodeForSpanSerializing(Correlation& correlation, SubPath& path, bool final)
{
    UTIL_ASSERT_TEXT(parent != nullptr, "getParentNode() != nullptr");
    if (!final) {
        return;
    }
    // The link leaves the node once it is handed on, as a written link node's does: a later
    // pass must not add it to the parent's span again.
    std::shared_ptr<correlation::Link> link;
    SpanAttributes attributes;
    {
        util::detail::SpinWordGuard lock(m_lock);
        link = std::move(m_link);
        if (link && m_spanAttributes) {
            attributes.swap(*m_spanAttributes);
        }
    }
    if (!link) {
        return;
    }
    makeSpan(*parent, path);
    addLinkToSpan(*parent->m_span, *link, attributes.empty() ? nullptr : &attributes);
    if (verboseDebug(correlation)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "Moved link {{{}}} to parent Node {{{}}} from Node {{{}}}",
                                link->toDebugString(), parent->toDebugString(correlation),
                                toDebugString(correlation));
    }
}

bool Node::syncNodeToSpan(Correlation& correlation, SubPath& path, std::int64_t now)
{
    UTIL_ASSERT_TEXT(m_span != nullptr, "span != nullptr");
    span::Span& span = *m_span;
    const bool verbose = verboseDebug(correlation);
    const bool completed = isCompleted();
    const bool sent = span.updateSequenceNo != 0;
    span.sendReason = completed ? span::SendReason::Ended
                      : sent    ? span::SendReason::KeepAlive
                                : span::SendReason::NewOrChanged;
    std::string reason;
    if (!span.IsNew(now, verbose ? &reason : nullptr)) {
        if (verbose) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Won't sync Span ({}) from {}", reason,
                                    toDebugString(correlation));
        }
        return false;
    }
    if (span.sendReason == span::SendReason::KeepAlive) {
        if (verbose) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Won't sync Span {} (keepalive only) from {}",
                                    span.toDebugString(), toDebugString(correlation));
        }
        return true;
    }

    collectResolvedSpanAttributes(correlation);
    // The attributes the application set go in before the attachments' own: of one key, the
    // application's value is the one the span keeps.
    SpanAttributes collected;
    {
        util::detail::SpinWordGuard lock(m_lock);
        if (m_spanAttributes) {
            collected.swap(*m_spanAttributes);
        }
    }
    span.takeAttributes(collected);
    copyAttachmentsToSpanAttributes(correlation, path);
    propagateSpanAttributes(correlation, path);

    if (!sent) {
        // The identity, fixed by the first pass that sends the span.
        if (!hasSpanId) {
            util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                    "Can't get SpanId from the Node, won't serialize Span ({})",
                                    span.toDebugString());
            return false;
        }
        if (!path.traceId() || !path.traceId()->isValid()) {
            util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                    "Can't get TraceId from the Node, won't serialize Span ({})",
                                    span.toDebugString());
            return false;
        }
        span.spanId = spanId;
        span.traceId = path.traceId()->bytes();
        if (depth == 0) {
            if (std::optional<std::string> state =
                    path.getTracestate(correlation.config().current().traceStateWriteMode.get());
                state && !state->empty()) {
                span.traceState = std::move(*state);
            }
        }
        const std::shared_ptr<const correlation::Link>& incoming = path.incomingLink();
        if (parent != nullptr) {
            if (parent->hasSpanId) {
                span.parentSpanId = parent->spanId;
                span.tenantParentSpanId = parent->spanId;
            } else {
                util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                        "Parent node has no SpanId, can't set parentSpanId "
                                        "(current node {})",
                                        toDebugString(correlation));
            }
            span.addAttribute(util::HashableString("span.is_subroutine"), CaptureValue(true));
        } else if (!(incoming && !path.isLocalPath() && takeParentFromLink(span, *incoming))) {
            if (const std::optional<SpanId> parentSpan = topNodeParent(path)) {
                span.parentSpanId = *parentSpan;
                span.tenantParentSpanId = *parentSpan;
            }
        }
        if (const std::uint8_t k = path.multiplicityExponent(); k != 0) {
            const std::int64_t threshold = (std::int64_t{1} << 56) - (std::int64_t{1} << (56 - k));
            span.addAttribute(util::HashableString("sampling.threshold"), CaptureValue(threshold));
        }
        if (incoming) {
            if (const OptionalTraceId alternate = incoming->getAlternateTraceId();
                alternate && alternate->isValid()) {
                span.addAttribute(util::HashableString("trace.alternate_id"),
                                  CaptureValue(util::HashableString(alternate->toString())));
            }
        }
        path.applyFixedCaptureReason(correlation);
        if (const std::shared_ptr<const Attribute>& reasons =
                path.getTraceCaptureReasonsAttribute()) {
            span.addAttribute(reasons);
        }
        addCodeLocation(correlation, methodId, span);
        const ResourceAttributes resource = resourceAttributes();
        for (const auto& [key, attribute] : resource) {
            span.addAttribute(attribute);
        }
    }

    if (span.kind == 0) {
        span.kind = spanKind();
        if (span.kind == 0) {
            // Most method nodes have no kind: the text is only made when warnings are written.
            if (util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                        "For SpanId {} (SensorId {}) converted "
                                        "SpanKind::Unspecified to SpanKind::Internal",
                                        toHexString(spanId), sensorId);
            }
            span.kind = SPAN_KIND_INTERNAL;
        }
    }
    if (std::optional<std::string> name = spanName()) {
        span.name = std::move(name);
    }
    if (completed) {
        span.endTime = path.startNanos() + std::max<std::int64_t>(exitTime, entryTime);
        moveSpanLinksToSpan(correlation);
    }
    if (verbose) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "Synced Span ({}) from {}", span.toDebugString(),
                                toDebugString(correlation));
    }
    return true;
}

void Node::copyAttachmentsToSpanAttributes(Correlation& correlation, const SubPath& path)
{
    std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY> table;
    const std::size_t count = copyAttachments(table);
    if (count == 0) {
        return;
    }
    const std::span<const std::shared_ptr<Attachment>> attachments(table.data(), count);
    span::Span& span = *m_span;
    const bool verbose = verboseDebug(correlation);
    const bool completed = isCompleted();
    // The span attachment hands over its events with their times from the path's start.
    const std::size_t eventsBefore = span.events.size();
    SpanAttributes collected;
    for (const std::shared_ptr<Attachment>& attachment : attachments) {
        if (attachment == nullptr) {
            continue;
        }
        // One attachment that fails must not cost the node (and the path's other nodes) the
        // rest of their span data.
        try {
            AttachmentLockGuard lock(attachment.get());
            static_cast<void>(chooseSpanKindFromAttachment(*this, *attachment));
            if (!attachment->isSpanProtocolSupported()) {
                if (correlation.shallLogWarning()) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                            "copyAttachmentsToSpanAttributes: Skipping attribute "
                                            "serialization to SpanId {} from unsupported {} on "
                                            "Node [{}]",
                                            toHexString(spanId), attachment->getName(),
                                            toDebugString(correlation));
                }
                continue;
            }
            if (!attachment->needsSerialization(completed) ||
                (attachment->isSpanFinalOnly() && !completed)) {
                continue;
            }
            const std::size_t before = collected.size();
            if (attachment->getType() == attachmenttype::SPAN) {
                static_cast<SpanAttachment&>(*attachment)
                    .mapToSpan(span, completed, correlation.log());
            } else {
                attachment->addSpanProtoSpanAttributes(collected, SpanAttributes::Overwrite);
            }
            if (verbose) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "copyAttachmentsToSpanAttributes: Copied {} attributes to "
                                        "SpanId {} from {} [{}]",
                                        collected.size() - before, toHexString(spanId),
                                        attachment->getName(), attachment->toString());
                if (const std::int32_t kind = attachment->getSpanKind(); kind != 0) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                            "copyAttachmentsToSpanAttributes: Possible "
                                            "SpanKind::{} for SpanId {} from {}",
                                            span::getSpanKindName(kind), toHexString(spanId),
                                            attachment->getName());
                }
            }
            attachment->setChanged(false);
        } catch (const std::exception& e) {
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "copyAttachmentsToSpanAttributes: Failed for {} on {} "
                                        "caused by: {}",
                                        logging::formatAttachment(attachment.get()),
                                        toDebugString(correlation), e.what());
            }
        }
    }
    for (std::size_t i = eventsBefore; i < span.events.size(); ++i) {
        span.events[i].absoluteTime =
            static_cast<std::uint64_t>(span.events[i].time + path.startNanos());
    }
    span.takeAttributes(collected);
}

void Node::copyAggregationData(Correlation& correlation)
{
    if (!m_span) {
        return;
    }
    const auto& settings = correlation.config().current();
    const std::size_t reservoir = settings.aggregationDurationReservoirSize.get();
    SpanAttributes aggregated;
    std::string text;
    for (const auto& [type, name] :
         {std::pair{attachmenttype::AGGREGATION, "AggregationAttachment"},
          std::pair{attachmenttype::SQL_PREPARE_AGGREGATION, "SQLPrepareAggregationAttachment"}}) {
        const std::shared_ptr<AggregationAttachmentBase> attachment =
            std::dynamic_pointer_cast<AggregationAttachmentBase>(getAttachment(type));
        if (!attachment) {
            continue;
        }
        AggregationCounts counts;
        {
            AttachmentLockGuard lock(attachment.get());
            counts = attachment->counts();
        }
        if (counts.executionCount <= 1) {
            continue;
        }
        AggregationAttachmentBase::addAggregationSpanAttributes(name, counts, aggregated,
                                                                SpanAttributes::KeepExisting);
        AggregationAttachmentBase::addDurationSamplesSpanAttribute(
            counts, aggregated, SpanAttributes::KeepExisting, reservoir < 2, reservoir);
        // Parallel executions: the calls overlapped, so the last one's end is the node's.
        if (type == attachmenttype::AGGREGATION && counts.latestEndTime >= 0) {
            static_cast<void>(aggregated.add(util::HashableString("aggregation.parallel_execution"),
                                             CaptureValue(true), SpanAttributes::KeepExisting));
            static_cast<void>(
                aggregated.add(util::HashableString("__qv.attr2att.aggregation.latest_end_time"),
                               CaptureValue(counts.latestEndTime), SpanAttributes::KeepExisting));
        }
        if (verboseDebug(correlation)) {
            fmt::format_to(std::back_inserter(text),
                           "{}{} [ExecCount {} ExpCount {} sum {} min {} max {} end {} durations "
                           "[{}]]",
                           text.empty() ? "" : ", ", name, counts.executionCount,
                           counts.exceptionCount, counts.durationSum, counts.durationMin,
                           counts.durationMax, counts.latestEndTime, counts.samples.size());
        }
    }
    if (aggregated.empty()) {
        return;
    }
    if (verboseDebug(correlation)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "copyAggregationData: For SpanId {} copied aggregation attributes "
                                "[{}] from [{}]",
                                toHexString(spanId), aggregated.toString(), text);
    }
    m_span->takeAttributes(aggregated);
}

void Node::propagateSpanAttributes(Correlation& correlation, SubPath& path)
{
    if (!isCompleted()) {
        return;
    }
    const std::shared_ptr<const std::unordered_set<std::string>> list =
        correlation.config().getSpanAttributePropagationSet();
    if (list == nullptr || list->empty()) {
        return;
    }
    std::unique_ptr<SpanAttributes> propagated = takePropagatedSpanAttributes();
    if (propagated == nullptr) {
        propagated = std::make_unique<SpanAttributes>();
    }
    propagated->eraseIf([&list](const Attribute& attribute) {
        return !isInPropagationList(attribute.getKey(), *list);
    });
    for (const auto& [key, attribute] : m_span->attributes) {
        if (isInPropagationList(key, *list)) {
            static_cast<void>(propagated->add(attribute, SpanAttributes::KeepExisting));
        }
    }
    if (propagated->empty()) {
        return;
    }
    correlation.propagateToTopNode(
        *propagated, *this, &path,
        correlation.debugFlags().logPathProcessing.get() &&
            util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_INFO));
}

void Node::moveSpanLinksToSpan(Correlation& correlation)
{
    std::vector<SpanLink> links;
    {
        util::detail::SpinWordGuard lock(m_lock);
        links.swap(m_spanLinks);
    }
    if (links.empty()) {
        return;
    }
    if (verboseDebug(correlation)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "Moved {} SpanLinks to SpanId {} from Node [{}]", links.size(),
                                toHexString(spanId), toDebugString(correlation));
    }
    for (SpanLink& link : links) {
        m_span->links.push_back(std::move(link));
    }
}

} // namespace correlation
