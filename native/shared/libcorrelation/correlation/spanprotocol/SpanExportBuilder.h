#pragma once

#include <correlation/node/Attributes.h>
#include <correlation/spanprotocol/CSEGroupingKey.h>
#include <correlation/spanprotocol/Span.h>

#include <agent/communication/MessageAllocator.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace protostream {
class OutputBuffer;
}
namespace protostream::vostrelan::brev::proto::collector::trace::v1 {
class SpanExportEncoder;
}
namespace util {
class Log;
}

namespace correlation::span {

/// The spans of one trace group and where the group goes.
struct ClusterSpanEnvelopeData {
    /// 0 until set; 0 and -1 route the group by its TraceId.
    std::int32_t serverId = 0;
    /// The custom tags of the group's spans, in the order the spans came; unset without any.
    std::optional<std::vector<CustomTag>> customTags;
    std::vector<std::shared_ptr<Span>> spans;
};

/// How the export's times relate to the cluster's.
struct ExportMetaInfo {
    enum class TimeSyncMode : std::int32_t {
        Invalid = 0,
        NTPSync = 1,
        ClusterSync = 2,
        FailedSync = 3,
        Unsynced = 4
    };
    enum class SemanticsVersion : std::int32_t { V0 = 0, V1 = 1 };

    std::optional<std::int64_t> clusterTimeOffsetMs;
    TimeSyncMode timeSyncMode = TimeSyncMode::NTPSync;
    SemanticsVersion semanticsVersion = SemanticsVersion::V1;
};

/// Collects the spans of one sending cycle, grouped by trace, and writes them as span export
/// messages. Made per cycle by the path serializer, used on the sending thread only.
class SpanExportBuilder {
public:
    SpanExportBuilder(util::Log& log, bool verbose, bool dumpMessage);
    ~SpanExportBuilder();
    SpanExportBuilder(const SpanExportBuilder&) = delete;
    SpanExportBuilder& operator=(const SpanExportBuilder&) = delete;

    void setTenantUUID(std::string_view text) { m_tenantUUID = text; }
    void setAgentId(std::int64_t agentId) noexcept { m_agentId = agentId; }
    void setExportMetaInfo(const ExportMetaInfo& info) noexcept { m_exportMetaInfo = info; }
    /// The serialised Resource; the bytes are not copied and must outlive the builder's use.
    void setResource(std::string_view bytes) noexcept { m_resource = bytes; }

    /// Whether some group holds a span.
    bool hasSpans() const noexcept;
    /// The server of the key's group (the group is made when missing). An invalid TraceId and
    /// the all-servers and any-server ids (-1, 0) are refused with a debug line.
    void setClusterSpanEnvelopeServerId(const CSEGroupingKey& key, std::int32_t serverId);
    /// Files the span under the key, and its custom tag among the group's (a null span adds
    /// nothing).
    void addSpan(const CSEGroupingKey& key, std::shared_ptr<Span> span);

    /// One span export message in a block of the allocator, built in the stream, whose
    /// capacity is the byte budget of the message. The groups written go out of the builder;
    /// groups that do not fit the budget any more stay for the next call, so a caller calls
    /// while hasSpans() holds. A group that alone exceeds the budget, or whose parts find no
    /// room in the allocator, is dropped alone with a warning. The spans' update sequence
    /// numbers advance only once the message exists: when the message itself finds no room,
    /// its groups are dropped with their numbers unchanged, so their spans go out in full
    /// again when next due. Empty: nothing to send.
    agent::communication::MessageAllocator::AutoPointer
    createSpanExportMessage(agent::communication::MessageAllocator& allocator,
                            protostream::OutputBuffer& stream);

    std::size_t groupCount() const noexcept { return m_groups.size(); }

private:
    using Groups = std::unordered_map<CSEGroupingKey, ClusterSpanEnvelopeData, CSEGroupingKeyHash>;

    enum class Result { OK, TOO_LARGE, FAILED };

    /// The group's ClusterSpanEnvelope (in wire order) into envelope; TOO_LARGE when it does
    /// not fit the remaining budget.
    Result createClusterSpanEnvelope(agent::communication::MessageAllocator& allocator,
                                     const CSEGroupingKey& key, const ClusterSpanEnvelopeData& data,
                                     agent::communication::MessageAllocator::AutoPointer& envelope);
    /// Writes the group's PylonquardSpanEnvelope around its cluster envelope: routed by the
    /// server id when usable, else by the TraceId.
    void fillPylonquardSpanEnvelope(
        protostream::vostrelan::brev::proto::collector::trace::v1::SpanExportEncoder& root,
        const CSEGroupingKey& key, const ClusterSpanEnvelopeData& data,
        const agent::communication::MessageAllocator::AutoPointer& envelope) const;
    /// The ExportMetaInfo message in a block of the allocator (the stream is emptied); empty
    /// when the allocator has no room.
    agent::communication::MessageAllocator::AutoPointer
    serializeExportMetaInfo(protostream::OutputBuffer& stream,
                            agent::communication::MessageAllocator& allocator) const;
    Result createSpanContainer(agent::communication::MessageAllocator& allocator,
                               const ClusterSpanEnvelopeData& data,
                               agent::communication::MessageAllocator::AutoPointer& container);
    /// Copies the scratch stream out into the allocator and takes it off the budget.
    Result takeScratch(agent::communication::MessageAllocator& allocator, const char* where,
                       agent::communication::MessageAllocator::AutoPointer& out);
    void logStructure(std::size_t size, std::size_t metaSize, std::size_t envelopes) const;

    util::Log& m_log;
    const bool m_verbose;
    const bool m_dumpMessage;
    std::string m_tenantUUID;
    std::int64_t m_agentId = 0;
    ExportMetaInfo m_exportMetaInfo;
    std::string_view m_resource;
    Groups m_groups;
    std::uint64_t m_remainingCapacity = 0;
    std::uint64_t m_maxStringLength = 0;
    /// The nested parts are built here, one after the other.
    std::unique_ptr<protostream::OutputBuffer> m_scratch;
};

/// A Resource message of the trace protocol from the attributes, in a block of the allocator;
/// empty when there is no valid attribute or no room.
agent::communication::MessageAllocator::AutoPointer
serializeResource(const ResourceAttributes& attributes,
                  agent::communication::MessageAllocator& allocator,
                  protostream::OutputBuffer& stream, util::Log& log);

} // namespace correlation::span
