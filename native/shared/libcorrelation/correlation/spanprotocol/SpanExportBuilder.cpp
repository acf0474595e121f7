#include <correlation/spanprotocol/SpanExportBuilder.h>

#include <correlation/spanprotocol/AttributeEncoding.h>

#include <protostream/OutputBuffer.h>
#include <protostream/vostrelan/brev/proto/collector/trace/v1/zq_span_export.proto.h>
#include <protostream/vostrelan/brev/proto/resource/v1/resource.proto.h>
#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>
#include <util/Base64.h>
#include <util/Log.h>

#include <fmt/format.h>

namespace correlation::span {

namespace {

namespace collector = protostream::vostrelan::brev::proto::collector::trace::v1;
using agent::communication::MessageAllocator;

constexpr std::size_t SCRATCH_CAPACITY = 65536;

std::string_view view(const MessageAllocator::AutoPointer& block) noexcept
{
    return std::string_view(static_cast<const char*>(block.data()), block.size());
}

std::string_view view(const TraceId& traceId) noexcept
{
    return std::string_view(reinterpret_cast<const char*>(traceId.bytes().data()), TraceId::SIZE);
}

bool isRoutable(std::int32_t serverId) noexcept
{
    return serverId != 0 && serverId != -1;
}

const char* timeSyncModeName(ExportMetaInfo::TimeSyncMode mode) noexcept
{
    switch (mode) {
    case ExportMetaInfo::TimeSyncMode::Invalid:
        return "Invalid";
    case ExportMetaInfo::TimeSyncMode::NTPSync:
        return "NTPSync";
    case ExportMetaInfo::TimeSyncMode::ClusterSync:
        return "ClusterSync";
    case ExportMetaInfo::TimeSyncMode::FailedSync:
        return "FailedSync";
    case ExportMetaInfo::TimeSyncMode::Unsynced:
        return "Unsynced";
    }
    return "";
}

/// The stream's finished content in a block of the allocator (the stream is emptied); empty
/// when the allocator has no room.
MessageAllocator::AutoPointer copyOut(protostream::OutputBuffer& stream,
                                      MessageAllocator& allocator)
{
    const std::size_t size = stream.size();
    void* block = size > 0 ? allocator.alloc(size) : nullptr;
    if (block == nullptr) {
        stream.clear();
        return {};
    }
    stream.copyReversedTo(block, protostream::OutputBuffer::NO_LIMIT);
    return MessageAllocator::AutoPointer(&allocator, block, size);
}

} // namespace

SpanExportBuilder::SpanExportBuilder(util::Log& log, bool verbose, bool dumpMessage)
    : m_log(log), m_verbose(verbose), m_dumpMessage(dumpMessage)
{
}

SpanExportBuilder::~SpanExportBuilder() = default;

bool SpanExportBuilder::hasSpans() const noexcept
{
    for (const auto& [key, data] : m_groups) {
        if (!data.spans.empty()) {
            return true;
        }
    }
    return false;
}

void SpanExportBuilder::setClusterSpanEnvelopeServerId(const CSEGroupingKey& key,
                                                       std::int32_t serverId)
{
    if (!key.traceId().isValid()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "SpanExportBuilder: setClusterSpanEnvelopeServerId: Received an "
                                "invalid TraceId");
        return;
    }
    if (!isRoutable(serverId)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "SpanExportBuilder: setClusterSpanEnvelopeServerId: Received an "
                                "unsupported SERVER_ID_ALL or SERVER_ID_ANY");
        return;
    }
    m_groups[key].serverId = serverId;
}

void SpanExportBuilder::addSpan(const CSEGroupingKey& key, std::shared_ptr<Span> span)
{
    if (!span) {
        return;
    }
    ClusterSpanEnvelopeData& group = m_groups[key];
    if (span->customTag) {
        if (!group.customTags) {
            group.customTags.emplace();
        }
        group.customTags->push_back(*span->customTag);
    }
    group.spans.push_back(std::move(span));
}

SpanExportBuilder::Result SpanExportBuilder::takeScratch(MessageAllocator& allocator,
                                                         const char* where,
                                                         MessageAllocator::AutoPointer& out)
{
    const std::size_t size = m_scratch->size();
    if (size >= m_remainingCapacity) {
        m_scratch->clear();
        return Result::TOO_LARGE;
    }
    out = copyOut(*m_scratch, allocator);
    if (out.data() == nullptr) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "SpanExportBuilder::{}: Failed to allocate", where);
        return Result::FAILED;
    }
    m_remainingCapacity -= size;
    return Result::OK;
}

SpanExportBuilder::Result
SpanExportBuilder::createSpanContainer(MessageAllocator& allocator,
                                       const ClusterSpanEnvelopeData& data,
                                       MessageAllocator::AutoPointer& container)
{
    m_scratch->clear();
    m_scratch->setStringLengthLimit(m_maxStringLength);
    {
        collector::SpanContainerEncoder encoder(*m_scratch);
        for (const std::shared_ptr<Span>& span : data.spans) {
            auto spanEncoder = encoder.startSpans();
            span->encode(spanEncoder, m_log);
        }
    }
    return takeScratch(allocator, "createSpanContainer", container);
}

SpanExportBuilder::Result
SpanExportBuilder::createClusterSpanEnvelope(MessageAllocator& allocator, const CSEGroupingKey& key,
                                             const ClusterSpanEnvelopeData& data,
                                             MessageAllocator::AutoPointer& envelope)
{
    MessageAllocator::AutoPointer container;
    const Result result = createSpanContainer(allocator, data, container);
    if (result != Result::OK) {
        if (result == Result::FAILED) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "SpanExportBuilder::createClusterSpanEnvelope: Failed to "
                                    "create SpanContainer");
        }
        return result;
    }
    m_scratch->clear();
    {
        collector::ClusterSpanEnvelopeEncoder encoder(*m_scratch);
        encoder.writeSpanContainer(view(container));
        if (key.pathInfo() != -1) {
            encoder.writePathInfo(key.pathInfo());
        } else {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "SpanExportBuilder::createClusterSpanEnvelope: Pathinfo is "
                                    "invalid");
        }
        encoder.writeTraceId(view(key.traceId()));
        if (data.customTags) {
            // Back to front: the last tag first, so that they stand in their order.
            for (auto it = data.customTags->rbegin(); it != data.customTags->rend(); ++it) {
                it->serializeToEnvelope(encoder, &m_log);
            }
        }
    }
    return takeScratch(allocator, "createClusterSpanEnvelope", envelope);
}

MessageAllocator::AutoPointer
SpanExportBuilder::serializeExportMetaInfo(protostream::OutputBuffer& stream,
                                           MessageAllocator& allocator) const
{
    stream.clear();
    {
        // In field order; the back-to-front writer puts the semantics version first on the wire.
        collector::ExportMetaInfoEncoder encoder(stream);
        if (m_exportMetaInfo.clusterTimeOffsetMs) {
            encoder.writeClusterTimeOffsetMs(*m_exportMetaInfo.clusterTimeOffsetMs);
        }
        if (m_exportMetaInfo.timeSyncMode != ExportMetaInfo::TimeSyncMode::Invalid) {
            encoder.writeTimeSyncMode(static_cast<collector::ExportMetaInfo::TimeSyncMode>(
                m_exportMetaInfo.timeSyncMode));
        }
        encoder.writeSemanticsVersion(static_cast<collector::ExportMetaInfo::SemanticsVersion>(
            m_exportMetaInfo.semanticsVersion));
    }
    return copyOut(stream, allocator);
}

void SpanExportBuilder::fillPylonquardSpanEnvelope(collector::SpanExportEncoder& root,
                                                   const CSEGroupingKey& key,
                                                   const ClusterSpanEnvelopeData& data,
                                                   const MessageAllocator::AutoPointer& envelope) const
{
    auto envelopeEncoder = root.startSpans();
    if (isRoutable(data.serverId)) {
        envelopeEncoder.writeServerId(data.serverId);
    } else {
        envelopeEncoder.writeTraceId(view(key.traceId()));
    }
    envelopeEncoder.writeClusterSpanEnvelope(view(envelope));
    if (!m_verbose || !util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    if (isRoutable(data.serverId)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "SpanExportBuilder:   PylonquardSpanEnvelope "
                                "{{\"serverId\": {}, \"clusterSpanEnvelopeSize\": {}}}",
                                data.serverId, envelope.size());
    } else {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "SpanExportBuilder:   PylonquardSpanEnvelope "
                                "{{\"traceId\": \"{}\", \"clusterSpanEnvelopeSize\": {}}}",
                                key.traceId().toString(), envelope.size());
    }
    util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                            "SpanExportBuilder:     ClusterSpanEnvelope ({} bytes) "
                            "{{\"traceId\": \"{}\", \"pathInfo\": {}, \"spanCount\": {}}}",
                            envelope.size(), key.traceId().toString(), key.pathInfo(),
                            data.spans.size());
    for (const std::shared_ptr<Span>& span : data.spans) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "SpanExportBuilder:       Span {}",
                                span->toDebugString());
    }
}

MessageAllocator::AutoPointer
SpanExportBuilder::createSpanExportMessage(MessageAllocator& allocator,
                                           protostream::OutputBuffer& stream)
{
    if (m_groups.empty()) {
        return {};
    }
    m_remainingCapacity = stream.capacity();
    m_maxStringLength = stream.getStringLengthLimit();
    if (!m_scratch) {
        m_scratch = std::make_unique<protostream::OutputBuffer>(SCRATCH_CAPACITY);
    }
    const MessageAllocator::AutoPointer meta = serializeExportMetaInfo(stream, allocator);

    // The groups in this message: they leave the builder once the message is decided, and
    // their spans count as sent only when it exists.
    std::vector<Groups::iterator> written;
    {
        collector::SpanExportEncoder root(stream);
        for (auto it = m_groups.begin(); it != m_groups.end();) {
            const CSEGroupingKey& key = it->first;
            ClusterSpanEnvelopeData& data = it->second;
            if (data.spans.empty()) {
                it = m_groups.erase(it);
                continue;
            }
            const std::uint64_t budget = m_remainingCapacity;
            MessageAllocator::AutoPointer envelope;
            const Result result = createClusterSpanEnvelope(allocator, key, data, envelope);
            if (result == Result::FAILED) {
                // Only this group is lost; the others still go out.
                util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                        "SpanExportBuilder::createSpanExportMessage: Failed to "
                                        "create ClusterSpanEnvelope");
                m_remainingCapacity = budget;
                it = m_groups.erase(it);
                continue;
            }
            if (result == Result::TOO_LARGE) {
                m_remainingCapacity = budget;
                if (!written.empty()) {
                    // Full: this group and the rest go into the next message. Trying the rest
                    // here would encode every waiting group once per message.
                    break;
                }
                util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                        "SpanExportBuilder::createClusterSpanEnvelope: Stream "
                                        "capacity exceeded");
                it = m_groups.erase(it);
                continue;
            }
            fillPylonquardSpanEnvelope(root, key, data, envelope);
            written.push_back(it);
            ++it;
        }
        if (written.empty()) {
            root.close();
            stream.clear();
            return {};
        }
        root.writeTenantUUID(m_tenantUUID);
        root.writeAgentId(m_agentId);
        if (meta.data() != nullptr) {
            root.writeExportMetaInfo(view(meta));
        } else {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "SpanExportBuilder: Failed to serialize ExportMetaInfo "
                                    "(ExportMetaInfo {})",
                                    timeSyncModeName(m_exportMetaInfo.timeSyncMode));
        }
        if (!m_resource.empty()) {
            root.writeResource(m_resource);
        }
    }
    const std::size_t size = stream.size();
    MessageAllocator::AutoPointer message = copyOut(stream, allocator);
    const bool built = message.data() != nullptr;
    for (const Groups::iterator& group : written) {
        if (built) {
            // The next export of a span carries the next number.
            for (const std::shared_ptr<Span>& span : group->second.spans) {
                ++span->updateSequenceNo;
            }
        }
        m_groups.erase(group);
    }
    if (!built) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "SpanExportBuilder::createSpanExportMessage: Failed to allocate");
        return {};
    }
    logStructure(size, meta.size(), written.size());
    if (m_dumpMessage && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        const std::string bytes(static_cast<const char*>(message.data()), message.size());
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "SpanExportBuilder: SpanExport message ({} bytes) {}", size,
                                util::Base64::encode(bytes.begin(), bytes.end()));
    }
    return message;
}

void SpanExportBuilder::logStructure(std::size_t size, std::size_t metaSize,
                                     std::size_t envelopes) const
{
    if (!m_verbose || !util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                            "SpanExportBuilder: SpanExport ({} bytes) {{\"tenantUUID\": \"{}\", "
                            "\"agentId\": {}, \"clusterSpanEnvelopeCount\": {}}}",
                            size, m_tenantUUID, m_agentId, envelopes);
    const std::string offset =
        m_exportMetaInfo.clusterTimeOffsetMs
            ? fmt::format("\"clusterTimeOffsetMs\": {}, ", *m_exportMetaInfo.clusterTimeOffsetMs)
            : std::string();
    util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                            "SpanExportBuilder:   ExportMetaInfo ({} bytes) {{{}\"timeSyncMode\": "
                            "\"{}\", \"semanticsVersion\": \"V{}\"}}",
                            metaSize, offset, timeSyncModeName(m_exportMetaInfo.timeSyncMode),
                            static_cast<int>(m_exportMetaInfo.semanticsVersion));
    util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                            "SpanExportBuilder:   Resource ({} bytes)", m_resource.size());
}

MessageAllocator::AutoPointer serializeResource(const ResourceAttributes& attributes,
                                                MessageAllocator& allocator,
                                                protostream::OutputBuffer& stream, util::Log& log)
{
    stream.clear();
    {
        protostream::vostrelan::brev::proto::resource::v1::ResourceEncoder encoder(stream);
        encodeAttributes(
            attributes, "Resource", [&encoder] { return encoder.startAttributes(); }, log);
    }
    return copyOut(stream, allocator);
}

} // namespace correlation::span
