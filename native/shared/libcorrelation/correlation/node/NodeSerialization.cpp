// The node's record inside a sub-path message: the header on every pass, the method identity
// and the entry once, the end data, span attributes and links in the node's last pass. The
// writer works back to front: on the wire the fields stand in the reverse of their writing.

#include <correlation/node/Node.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/linking/Link.h>
#include <correlation/node/AttributeWriter.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/node/NodeSerializationContext.h>
#include <correlation/subpath/SubPath.h>

#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/NotSupportedException.h>
#include <util/Preconditions.h>
#include <util/ThrowWithLocation.h>
#include <util/detail/SpinLockWord.h>

#include <basics/string/Hex.h>
#include <basics/time/Duration.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

namespace correlation {

namespace {

using protostream::protocols::messages::NodeMessageEncoder;

constexpr std::int64_t NANOS_PER_MICRO = 1000;
constexpr std::int32_t LINK_ATTRIBUTE_KEY = 2;

std::int64_t micros(std::int64_t nanos) noexcept
{
    return logging::roundHalfEven(nanos, NANOS_PER_MICRO);
}

template <typename... Args>
void debugText(NodeLoggingContent* content, fmt::format_string<Args...> format, Args&&... args)
{
    if (content != nullptr) {
        fmt::format_to(std::back_inserter(content->text), format, std::forward<Args>(args)...);
    }
}

// Each attachment that goes with this pass writes its own record, under its lock. The table
// is walked from its end, so that the back-to-front writer leaves the records in table order;
// a record that fails is logged and left out.
void serializeAttachments(NodeSerializationContext& context)
{
    Correlation& correlation = context.correlation;
    std::array<std::shared_ptr<Attachment>, NodeAttachments::CAPACITY> attachments;
    const std::size_t count = context.node.copyAttachments(attachments);
    for (std::size_t i = count; i-- > 0;) {
        Attachment* attachment = attachments[i].get();
        if (attachment == nullptr) {
            continue;
        }
        AttachmentLockGuard lock(attachment);
        if (!attachment->needsSerialization(context.final) ||
            (!context.final && attachment->isFinalOnly())) {
            continue;
        }
        // Cleared before the write, so a field set while it is written is sent again.
        attachment->setChanged(false);
        try {
            attachment->toProtobufOutputStream(context);
        } catch (const std::exception& e) {
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "Serialization of {} failed for {} caused by: {}",
                                        logging::formatAttachment(attachment),
                                        context.node.toDebugString(correlation), e.what());
            }
        }
    }
}

} // namespace

NodeSerializationContext::NodeSerializationContext(Correlation& c,
                                                   const NodeProcessingContext& processing, Node& n,
                                                   NodeMessageEncoder* ne,
                                                   agent::communication::SendContext& send,
                                                   NodeLoggingContent* logging, bool isFinal)
    : correlation(c), path(processing.path), node(n), nodeEncoder(ne), sendContext(send),
      loggingContent(logging), final(isFinal), passTime(processing.passTime),
      autosensorReferenceTime(processing.path != nullptr ? processing.path->autosensorReferenceTime()
                                                         : -1)
{
    UTIL_ASSERT(ne != nullptr);
}

NodeLoggingContent* Node::renewLoggingContent()
{
    auto fresh = std::make_unique<NodeLoggingContent>();
    NodeLoggingContent* raw = fresh.get();
    util::detail::SpinWordGuard lock(m_lock);
    m_loggingContent = std::move(fresh);
    return raw;
}

bool Node::toProtobufOutputStream(Correlation& correlation, const NodeProcessingContext& processing,
                                  NodeMessageEncoder* encoder,
                                  agent::communication::SendContext& sendContext,
                                  MainPathInfo* mainPathInfo, bool final)
{
    if (type == Link && (!final || getLink() == nullptr)) {
        return false;
    }
    NodeLoggingContent* logging =
        correlation.debugFlags().logPathProcessing.get() ? renewLoggingContent() : nullptr;
    setContentChanged(false);
    NodeSerializationContext context(correlation, processing, *this, encoder, sendContext, logging,
                                     final);
    switch (type) {
    case Link:
        linkNodeToProtobufOutputStream(context);
        break;
    case Method:
    case Logging:
    case Exception:
        contentNodeToProtobufOutputStream(context, mainPathInfo);
        break;
    default:
        UTIL_THROW(util::NotSupportedException("Node type not supported."));
    }
    return final;
}

void Node::headerNodeToProtobufOutputStream(NodeSerializationContext& context)
{
    NodeMessageEncoder& encoder = *context.nodeEncoder;
    std::int64_t elapsedCpu = -1;
    if (!entryWritten && entryCpuTime >= 0 && context.path != nullptr) {
        // The path's thread CPU time at its start is its root node's at entry.
        const Node* root = context.path->rootNode();
        const std::int64_t start = root != nullptr ? root->entryCpuTime : -1;
        elapsedCpu = start >= 0 && entryCpuTime >= start ? entryCpuTime - start : -1;
    }
    if (NodeLoggingContent* logging = context.loggingContent) {
        const int bar = depth >= 5 ? 5 : depth + 1;
        fmt::format_to(std::back_inserter(logging->text), " IDX:{:>3} depth({})  {}{}{:<9} {} ",
                       indexNo, depth, std::string(static_cast<std::size_t>(bar), '*'),
                       std::string(static_cast<std::size_t>(5 - bar), ' '), kindName(type),
                       context.final ? "FIN" : "OPEN");
        if (!entryWritten) {
            fmt::format_to(std::back_inserter(logging->text), "entryTime({}us)", micros(entryTime));
            if (elapsedCpu >= 0) {
                fmt::format_to(std::back_inserter(logging->text), " elapsedCpuTime({}us)",
                               micros(elapsedCpu));
            }
        }
        logging->text += ' ';
    }
    // Main and local paths tell the server how many local paths may hang below.
    if (context.path != nullptr && (context.path->isMainPath() || context.path->isLocalPath())) {
        if (const std::int32_t allowance = localLinkIds.allowance(); allowance != 0) {
            encoder.writeAllowedLocalPathChildren(allowance);
        }
    }
    encoder.writeIndex(indexNo);
    encoder.writeType(static_cast<protostream::protocols::messages::NODE_TYPE>(type));
    if (!entryWritten) {
        encoder.writeTimestamp(micros(std::max<std::int64_t>(entryTime, 0)));
        if (elapsedCpu >= 0) {
            encoder.writeElapsedCpuTime(micros(elapsedCpu));
        }
        entryWritten = true;
    }
    encoder.writeDepth(depth);
    if (suspensionSelfTime > 0) {
        encoder.writeSuspensionSelfTime(micros(suspensionSelfTime));
    }
}

// A link node sent long after its link was made points at a stalled sending cycle or a path
// held back; one line an hour says so.
void Node::reportDelayedSending(Correlation& correlation, const correlation::Link& link) const
{
    constexpr std::int64_t DELAY_NANOS = 15'000'000'000;
    const std::int64_t age = CoarseClock::now() - link.getCreationTime();
    if (age <= DELAY_NANOS || entryTime / 1'000'000 <= 0 ||
        !correlation.shallReport(Correlation::DELAYED_LINK_NODES)) {
        return;
    }
    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                            "LINK_NODES: DELAYED_SENDING_DETECTED (>15s), links(s) {} : {} {}",
                            asynchronousLink ? "ASYNC" : "SYNC", link.toShortString(),
                            basics::time::durationToString(age));
    if (parent != nullptr) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                "LINK_NODES: age(now-creation)={}, linkNodeEntryTime={} "
                                "parentNodeEntryTime={}",
                                basics::time::durationToString(age), entryTime,
                                parent->entryTime);
    }
}

void Node::linkNodeToProtobufOutputStream(NodeSerializationContext& context)
{
    if (getLink() == nullptr || !context.final) {
        return;
    }
    NodeMessageEncoder& encoder = *context.nodeEncoder;
    headerNodeToProtobufOutputStream(context);
    const std::int32_t version =
        useLinkNodeVersion ? static_cast<std::int32_t>(
                                 context.correlation.config().current().linkNodeVersion.get())
                           : -1;
    std::shared_ptr<correlation::Link> link;
    {
        // A link is sent once: the node lets it go here.
        util::detail::SpinWordGuard lock(m_lock);
        link = std::move(m_link);
    }
    if (link != nullptr) {
        link->fillProtostream(version == 1 ? LinkNodeVersion::V1 : LinkNodeVersion::V0, encoder);
        debugText(context.loggingContent, "{}:{} Ver({})", asynchronousLink ? "ASYNC" : "SYNC",
                  link->toShortString(), version);
        reportDelayedSending(context.correlation, *link);
        link->addTo(LINK_ATTRIBUTE_KEY, context.sendContext);
    }
    encoder.writeLinkType(asynchronousLink
                              ? protostream::protocols::messages::LINK_TYPE::LINK_TYPE_ASYNC
                              : protostream::protocols::messages::LINK_TYPE::LINK_TYPE_SYNC);
    if (sensorId != -1) {
        encoder.writeSensorId(sensorId);
        debugText(context.loggingContent, " sensorId({})", sensorId);
    }
}

void Node::contentNodeToProtobufOutputStream(NodeSerializationContext& context,
                                             MainPathInfo* mainPathInfo)
{
    UTIL_ASSERT(context.nodeEncoder != nullptr);
    Correlation& correlation = context.correlation;
    NodeMessageEncoder& encoder = *context.nodeEncoder;
    NodeLoggingContent* logging = context.loggingContent;

    headerNodeToProtobufOutputStream(context);
    if (logging != nullptr) {
        fmt::format_to(std::back_inserter(logging->text), "serialNo({}){}", serialNo,
                       isLocalLinkAnchor() ? " LOCAL-LINK-ANCHOR " : "");
    }
    if (!headerWritten) {
        if (methodId != 0) {
            encoder.writeMethodId(static_cast<std::int64_t>(methodId));
            if (logging != nullptr) {
                debugText(logging, " method({}) ", correlation.getMethodNameString(methodId));
            }
        }
        if (methodCategory != 0) {
            encoder.writeMethodCategory(methodCategory);
            debugText(logging, "category({}) ", methodCategory);
        }
        if (const std::int32_t creatorCode = creator >> 4; creatorCode != 0) {
            encoder.writeNodeCreator(creatorCode);
            debugText(logging, "creator({}) ", creatorCode);
        }
        if ((marks & 1U) != 0) {
            encoder.writeArtificial(true);
            debugText(logging, "artificial(true) ");
        }
        if (hasSpanId) {
            encoder.writeTraceContextSpanId(
                std::string_view(reinterpret_cast<const char*>(spanId.data()), spanId.size()));
            if (logging != nullptr) {
                debugText(logging, "MethodSpanId='{}' ",
                          basics::string::toHex(std::string_view(
                              reinterpret_cast<const char*>(spanId.data()), spanId.size())));
            }
        }
        headerWritten = true;
    }
    if (context.final) {
        if (duration >= 0) {
            const auto durationMicros = micros(duration);
            encoder.writeDuration(durationMicros);
            debugText(logging, "duration({}) ", durationMicros);
        } else if (correlation.shallLogWarning()) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "Invalid duration({}) {}", duration,
                                    toDebugString(correlation));
        }
        if (cpuTime >= 0) {
            const auto selfMicros = micros(getCpuSelfDuration());
            const auto cpuMicros = micros(cpuTime);
            encoder.writeCpuSelfTime(selfMicros);
            encoder.writeCpuTime(cpuMicros);
            debugText(logging, "cpuSelfDuration({}) cpuDuration({}) ", selfMicros, cpuMicros);
        }
        if (idleTime > 0) {
            encoder.writeIdleTime(micros(idleTime));
            debugText(logging, "idleTime({}) ", micros(idleTime));
        }
        if (type == Method) {
            if (exitByException) {
                encoder.writeExitByException(true);
                debugText(logging, "exitedByException(true) ");
            }
            if (allocationStart >= 0) {
                const std::int64_t own =
                    std::max<std::int64_t>(allocatedBytes - childrenAllocatedBytes, 0);
                encoder.writeThreadAllocatedBytes(own);
                debugText(logging, "threadAllocBytes({}) ", own);
            }
        }
        // The main path hears that a local-link anchor was sent for the last time once the
        // message is kept (SubPath::commitSentNodes), not while it may still be dropped.
    }
    std::optional<util::HashableString> service;
    {
        // Written once: the name leaves the node.
        util::detail::SpinWordGuard lock(m_lock);
        service = std::exchange(m_customService, std::nullopt);
    }
    if (service && (!service->empty() || service->ccsid() != 0 || service->hash() != 0 ||
                    service->unavailable())) {
        auto message = encoder.startCustomService();
        message.writeServiceName(*service);
        message.close();
        debugText(logging, "customService({}) ", logging::getCapturedStringText(*service));
    }
    if (correlation.config().current().resourceAttributes.get()) {
        if (type == Method && m_serializedState.load() == 0) {
            resolveResourceAttributes(mainPathInfo);
            serializeResourceAttributes(context, encoder);
        }
        releaseResourceAttributeBackLink(correlation, mainPathInfo);
        setResourceAttributesSerialized();
    }
    serializeAggregationContent(context);
    serializeAttachments(context);
    if (!correlation.config().current().spanAttributes.get() || !context.final) {
        return;
    }
    if (depth == 0 && context.path != nullptr) {
        onTopNodeCompleted(correlation, *context.path);
    }
    serializeSpanAttributes(context, encoder);
    if (type == Method && parent != nullptr) {
        // Made once: every method node with a parent carries it.
        // Never destroyed (no exit handler registered from an agent thread).
        static const auto& subroutineMark = *new Attribute(
            util::HashableString("span.is_subroutine"), CaptureValue(true));
        auto subroutine = encoder.startSpanAttributes();
        AttributeWriter::writeSpanAttribute(subroutine, subroutineMark, 0, 0, 0);
        subroutine.close();
    }
}

void Node::serializeResourceAttributes(NodeSerializationContext& context,
                                       NodeMessageEncoder& encoder)
{
    std::vector<const Attribute*> valid;
    std::shared_ptr<ResourceAttributes> attributes;
    {
        util::detail::SpinWordGuard lock(m_lock);
        attributes = m_resourceAttributes;
    }
    if (attributes == nullptr || attributes->empty()) {
        return;
    }
    debugText(context.loggingContent, "RA[{}]", attributes->size());
    for (const auto& entry : *attributes) {
        if (entry.second.isValid()) {
            valid.push_back(&entry.second);
        } else {
            debugText(context.loggingContent, "serializeResourceAttributes: Ignoring RA [{}]",
                      entry.second.toLogString());
        }
    }
    for (auto it = valid.begin(); it != valid.end(); ++it) {
        auto message = encoder.startResourceAttributes();
        AttributeWriter::writeSpanAttribute(message, **it, 0, 0, 0);
        message.close();
    }
}

void Node::serializeSpanAttributes(NodeSerializationContext& context, NodeMessageEncoder& encoder)
{
    SpanAttributes attributes;
    std::vector<SpanLink> links;
    {
        util::detail::SpinWordGuard lock(m_lock);
        if (m_spanAttributes && !m_spanAttributes->empty()) {
            attributes = std::move(*m_spanAttributes);
            m_spanAttributes = std::make_unique<SpanAttributes>();
        }
        links.swap(m_spanLinks);
    }
    if (std::optional<Attribute> linked = span::spanLinksAttribute(links)) {
        util::Result added = attributes.add(std::move(*linked), SpanAttributes::Overwrite);
        static_cast<void>(added);
    }
    if (attributes.empty()) {
        return;
    }
    const auto& settings = context.correlation.config().current();
    const std::size_t keyLimit = settings.stringTruncationLimit.get();
    const std::size_t valueLimit = settings.spanAttributeValueTruncationLimit.get();
    debugText(context.loggingContent, " SA[{}]", attributes.size());
    std::vector<const Attribute*> valid;
    for (const auto& entry : attributes) {
        if (entry.second.isValid()) {
            valid.push_back(&entry.second);
        } else {
            debugText(context.loggingContent, " (Ignoring SA [{}])", entry.second.toLogString());
        }
    }
    for (auto it = valid.begin(); it != valid.end(); ++it) {
        auto message = encoder.startSpanAttributes();
        AttributeWriter::writeSpanAttribute(message, **it, keyLimit, valueLimit, 0);
        message.close();
    }
}

} // namespace correlation
