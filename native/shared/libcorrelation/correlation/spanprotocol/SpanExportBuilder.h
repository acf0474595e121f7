#pragma once

#include <correlation/node/Attributes.h>
#include <correlation/spanprotocol/CSEGroupingKey.h>
#include <correlation/spanprotocol/Span.h>

#include <agent/communication/MessageAllocator.h>

#include <cstdint>
#include <memory>
#include <memory_resource>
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

/// The spans of one trace group and where the group goes. The spans themselves stand in the
/// builder's storage, linked in the order they came.
struct ClusterSpanEnvelopeData {
    static constexpr std::uint32_t NONE = UINT32_MAX;

    /// 0 until set; 0 and -1 route the group by its TraceId.
    std::int32_t serverId = 0;
    /// Whether a span came with a custom tag: the envelope then lists the tags.
    bool hasCustomTags = false;
    std::uint32_t spanCount = 0;
    std::uint32_t firstSpan = NONE;
    std::uint32_t lastSpan = NONE;
};

using SpanExportGroups =
    std::pmr::unordered_map<CSEGroupingKey, ClusterSpanEnvelopeData, CSEGroupingKeyHash>;

/// The memory that the span export builders of successive cycles reuse, so that a steady cycle
/// allocates nothing for its groups and spans. Serves one builder at a time, on the sending
/// thread.
class SpanExportStorage {
public:
    SpanExportStorage();
    ~SpanExportStorage();
    SpanExportStorage(const SpanExportStorage&) = delete;
    SpanExportStorage& operator=(const SpanExportStorage&) = delete;

    /// Whether a builder uses it now.
    bool inUse() const noexcept { return m_inUse; }

private:
    friend class SpanExportBuilder;

    struct Entry {
        std::shared_ptr<Span> span;
        /// The group's next span.
        std::uint32_t next;
        /// The span's custom tag as it was when filed, in customTags.
        std::uint32_t customTag;
    };

    /// Nodes and buckets of the group maps: each builder makes its map afresh, so that the
    /// groups keep the order of a new map, from recycled memory.
    std::pmr::unsynchronized_pool_resource m_pool;
    std::vector<Entry> m_entries;
    /// Copies of the custom tags; the first customTagCount are in use, the others keep their
    /// memory for the next cycle.
    std::vector<CustomTag> m_customTags;
    std::size_t m_customTagCount = 0;
    std::vector<const CustomTag*> m_tagScratch;
    std::vector<SpanExportGroups::iterator> m_written;
    std::string m_tenantUUID;
    bool m_inUse = false;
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
    /// Without a storage the builder has one of its own.
    SpanExportBuilder(util::Log& log, bool verbose, bool dumpMessage,
                      SpanExportStorage* storage = nullptr);
    ~SpanExportBuilder();
    SpanExportBuilder(const SpanExportBuilder&) = delete;
    SpanExportBuilder& operator=(const SpanExportBuilder&) = delete;

    void setTenantUUID(std::string_view text) { m_storage.m_tenantUUID = text; }
    void setAgentId(std::int64_t agentId) noexcept { m_agentId = agentId; }
    void setExportMetaInfo(const ExportMetaInfo& info) noexcept { m_exportMetaInfo = info; }
    /// The serialised Resource; the bytes are not copied and must outlive the builder's use.
    void setResource(std::string_view bytes) noexcept { m_resource = bytes; }

    /// Whether some group holds a span.
    bool hasSpans() const noexcept { return m_spanCount > 0; }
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
    using Groups = SpanExportGroups;
    using Entry = SpanExportStorage::Entry;

    enum class Result { OK, TOO_LARGE, FAILED };

    /// Writes the group's PylonquardSpanEnvelope in place, under field 5 of the export: its
    /// ClusterSpanEnvelope, routed by the server id when usable, else by the TraceId. Each
    /// nested part must be smaller than the remaining budget, which it then shrinks by its
    /// size; TOO_LARGE when one is not. FAILED when the allocator would not have room for the
    /// parts. On both, the stream and the budget are as before. envelopeSize: the
    /// ClusterSpanEnvelope's size.
    Result fillPylonquardSpanEnvelope(protostream::OutputBuffer& stream,
                                      agent::communication::MessageAllocator& allocator,
                                      const CSEGroupingKey& key,
                                      const ClusterSpanEnvelopeData& data,
                                      std::size_t& envelopeSize);
    /// fillPylonquardSpanEnvelope without taking back what it wrote.
    Result fillEnvelopeInPlace(protostream::OutputBuffer& stream,
                               agent::communication::MessageAllocator& allocator,
                               const CSEGroupingKey& key, const ClusterSpanEnvelopeData& data,
                               std::size_t& envelopeSize);
    /// The group's spans as a SpanContainer, in the stream's current message.
    void createSpanContainer(protostream::OutputBuffer& stream,
                             const ClusterSpanEnvelopeData& data) const;
    /// The group's custom tags in their spans' order into the envelope being written.
    void writeCustomTags(
        protostream::vostrelan::brev::proto::collector::trace::v1::ClusterSpanEnvelopeEncoder&
            encoder,
        const ClusterSpanEnvelopeData& data);
    /// Whether the allocator has room for the nested parts of that size, as if they were
    /// copied out one after the other and held together.
    bool hasRoom(const agent::communication::MessageAllocator& allocator, std::size_t size,
                 std::size_t blocks) const noexcept;
    void logEnvelope(const CSEGroupingKey& key, const ClusterSpanEnvelopeData& data,
                     std::size_t envelopeSize) const;
    /// The ExportMetaInfo message in a block of the allocator (the stream is emptied); empty
    /// when the allocator has no room.
    agent::communication::MessageAllocator::AutoPointer
    serializeExportMetaInfo(protostream::OutputBuffer& stream,
                            agent::communication::MessageAllocator& allocator) const;
    void logStructure(std::size_t size, std::size_t metaSize, std::size_t envelopes) const;
    /// Takes the group out; its spans are let go.
    Groups::iterator eraseGroup(Groups::iterator group);

    util::Log& m_log;
    const bool m_verbose;
    const bool m_dumpMessage;
    std::unique_ptr<SpanExportStorage> m_ownStorage;
    SpanExportStorage& m_storage;
    std::int64_t m_agentId = 0;
    ExportMetaInfo m_exportMetaInfo;
    std::string_view m_resource;
    Groups m_groups;
    /// The spans the groups hold.
    std::size_t m_spanCount = 0;
    std::uint64_t m_remainingCapacity = 0;
};

/// A Resource message of the trace protocol from the attributes, in a block of the allocator;
/// empty when there is no valid attribute or no room.
agent::communication::MessageAllocator::AutoPointer
serializeResource(const ResourceAttributes& attributes,
                  agent::communication::MessageAllocator& allocator,
                  protostream::OutputBuffer& stream, util::Log& log);

} // namespace correlation::span
