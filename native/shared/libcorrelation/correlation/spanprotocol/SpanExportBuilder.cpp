/*
 * Collects the spans of an export cycle in groups by trace and path info and turns them into
 * export messages for an allocator. Each added span becomes an entry in one shared list, and a
 * group holds the first and last index of a chain through that list. Building a message nests the
 * envelope of each group straight into the output stream, rolls back a group that fails or does
 * not fit, and copies the finished bytes into an allocator block. Groups that no longer fit wait
 * for the next call. Lists, tags and pool memory live in a storage object that consecutive
 * builders can reuse, one at a time.
 */
#include <correlation/spanprotocol/SpanExportBuilder.h>

#include <correlation/spanprotocol/AttributeEncoding.h>

#include <protostream/OutputBuffer.h>
#include <protostream/vostrelan/brev/proto/collector/trace/v1/zq_span_export.proto.h>
#include <protostream/vostrelan/brev/proto/resource/v1/resource.proto.h>
#include <protostream/vostrelan/brev/proto/trace/v1/trace.proto.h>
#include <util/Base64.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/Prefetch.h>

#include <fmt/format.h>

namespace correlation::span {

namespace {

namespace collector = protostream::vostrelan::brev::proto::collector::trace::v1;
using agent::communication::MessageAllocator;

// The view borrows the block, so the pointer object must outlive it.
std::string_view view(const MessageAllocator::AutoPointer& block) noexcept
{
    return std::string_view(static_cast<const char*>(block.data()), block.size());
}

// Borrows the bytes of the id; in the envelope code they belong to the group's key, which stays in
// the map while the group is written.
std::string_view view(const TraceId& traceId) noexcept
{
    return std::string_view(reinterpret_cast<const char*>(traceId.bytes().data()), TraceId::SIZE);
}

// 0 and -1 are the two ids that setClusterSpanEnvelopeServerId refuses as SERVER_ID_ALL or
// SERVER_ID_ANY. Other negative ids pass.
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
    // An empty stream never reaches the allocator, so an empty result means either nothing to copy
    // or no room.
    void* block = size > 0 ? allocator.alloc(size) : nullptr;
    if (block == nullptr) {
        stream.clear();
        return {};
    }
    // The stream was filled from the back, so the copy turns the bytes into wire order.
    stream.copyReversedTo(block, protostream::OutputBuffer::NO_LIMIT);
    return MessageAllocator::AutoPointer(&allocator, block, size);
}

} // namespace

// The 0 leaves the chunk size to the library; blocks of up to 1 MiB (1 << 20 bytes) are pooled,
// larger ones go to the upstream resource.
SpanExportStorage::SpanExportStorage()
    // Bucket arrays of large cycles are pooled too.
    : m_pool(std::pmr::pool_options{0, std::size_t{1} << 20})
{
}

SpanExportStorage::~SpanExportStorage() = default;

// The initialisers build on each other: m_storage refers to *m_ownStorage when no storage is
// passed, and m_groups allocates from the pool in m_storage. The members must therefore be
// declared in that order, and a storage passed in must outlive the builder.
SpanExportBuilder::SpanExportBuilder(util::Log& log, bool verbose, bool dumpMessage,
                                     SpanExportStorage* storage)
    : m_log(log), m_verbose(verbose), m_dumpMessage(dumpMessage),
      m_ownStorage(storage == nullptr ? std::make_unique<SpanExportStorage>() : nullptr),
      m_storage(storage == nullptr ? *m_ownStorage : *storage), m_groups(&m_storage.m_pool)
{
    // Two builders on one storage would mix their entries and tag slots, so the flag admits one at
    // a time.
    UTIL_ASSERT_TEXT(!m_storage.m_inUse, "!storage.inUse");
    m_storage.m_inUse = true;
    m_storage.m_tenantUUID.clear();
    m_storage.m_entries.clear();
    // Only the count goes back to 0. The tag objects stay in m_customTags for addSpan to
    // overwrite.
    m_storage.m_customTagCount = 0;
}

SpanExportBuilder::~SpanExportBuilder()
{
    // The groups go first, as they hold indexes into the entries cleared next.
    m_groups.clear();
    // The spans are shared with their nodes: let them go now, keep the room.
    m_storage.m_entries.clear();
    m_storage.m_written.clear();
    m_storage.m_tagScratch.clear();
    m_storage.m_customTagCount = 0;
    // Released last, once the shared lists are empty for the next builder.
    m_storage.m_inUse = false;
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
    // Creates the group if it has no spans yet; should none follow, createSpanExportMessage drops
    // it. A later id replaces an earlier one.
    m_groups[key].serverId = serverId;
}

// Appends the span to the common entry list and links it to the end of its group's chain. Spans
// for groups A, B, A get the indexes 0, 1 and 2: A then runs from 0 to 2, and B holds just 1.
void SpanExportBuilder::addSpan(const CSEGroupingKey& key, std::shared_ptr<Span> span)
{
    // Tested before the map is touched, so a null span leaves no empty group behind.
    if (!span) {
        return;
    }
    ClusterSpanEnvelopeData& group = m_groups[key];
    std::vector<Entry>& entries = m_storage.m_entries;
    std::uint32_t tag = ClusterSpanEnvelopeData::NONE;
    if (span->customTag) {
        // A copy: a later link node of the cycle may give the span another tag, and the
        // envelope lists the one the span came with.
        std::vector<CustomTag>& tags = m_storage.m_customTags;
        // Slots left from an earlier cycle are assigned to, which can reuse their memory. With
        // three old slots, the first three tags overwrite them and the fourth is appended.
        if (m_storage.m_customTagCount < tags.size()) {
            tags[m_storage.m_customTagCount] = *span->customTag;
        } else {
            tags.push_back(*span->customTag);
        }
        tag = static_cast<std::uint32_t>(m_storage.m_customTagCount++);
        group.hasCustomTags = true;
    }
    const auto index = static_cast<std::uint32_t>(entries.size());
    // Entries refer to each other by index because this call may move the whole list.
    entries.push_back(Entry{std::move(span), ClusterSpanEnvelopeData::NONE, tag});
    if (group.lastSpan == ClusterSpanEnvelopeData::NONE) {
        group.firstSpan = index;
    } else {
        entries[group.lastSpan].next = index;
    }
    group.lastSpan = index;
    ++group.spanCount;
    ++m_spanCount;
}

// Lets go of the group's spans and returns the iterator after it. The entries themselves stay,
// since removing them would shift the indexes that other chains use.
SpanExportBuilder::Groups::iterator SpanExportBuilder::eraseGroup(Groups::iterator group)
{
    std::vector<Entry>& entries = m_storage.m_entries;
    for (std::uint32_t i = group->second.firstSpan; i != ClusterSpanEnvelopeData::NONE;
         i = entries[i].next) {
        entries[i].span.reset();
    }
    m_spanCount -= group->second.spanCount;
    return m_groups.erase(group);
}

// Tells whether the given bytes plus one header for each block still fit into the allocator,
// without allocating anything.
bool SpanExportBuilder::hasRoom(const MessageAllocator& allocator, std::size_t size,
                                std::size_t blocks) const noexcept
{
    const std::uint64_t needed = size + blocks * MessageAllocator::HEADER_SIZE;
    const std::uint64_t allocated = allocator.getAllocatedSize();
    const std::uint64_t maximum = allocator.getMaxSize();
    // The first test keeps the unsigned subtraction from wrapping. With a maximum of 1000 and 900
    // allocated, a need of 100 still fits and 101 does not.
    return allocated <= maximum && needed <= maximum - allocated;
}

// Encodes the chain into the message the caller has opened. It may stop early; the caller then
// finds the length at or over the budget and gives the group up as too large.
void SpanExportBuilder::createSpanContainer(protostream::OutputBuffer& stream,
                                            const ClusterSpanEnvelopeData& data) const
{
    const std::vector<Entry>& entries = m_storage.m_entries;
    // Spans of a large cycle are mostly out of the cache: the span after next is asked for
    // ahead, and the first attribute of the next one, so that their misses overlap the
    // encoding of this one.
    const auto prefetchSpan = [&entries](std::uint32_t i) {
        if (i != ClusterSpanEnvelopeData::NONE) {
            util::prefetchForRead(entries[i].span.get(), sizeof(Span));
        }
    };
    // The loop only asks for the span two places ahead, so the first two are requested here. For a
    // chain 0, 2, 5 this asks for 0 and 2, and the round for 0 asks for 5.
    prefetchSpan(data.firstSpan);
    if (data.firstSpan != ClusterSpanEnvelopeData::NONE) {
        prefetchSpan(entries[data.firstSpan].next);
    }
    collector::SpanContainerEncoder encoder(stream);
    for (std::uint32_t i = data.firstSpan; i != ClusterSpanEnvelopeData::NONE;
         i = entries[i].next) {
        if (const std::uint32_t next = entries[i].next; next != ClusterSpanEnvelopeData::NONE) {
            prefetchSpan(entries[next].next);
            // Reading the next span is cheap by now, as it was asked for in an earlier round or
            // before the loop.
            const SpanAttributes& attributes = entries[next].span->attributes;
            if (attributes.begin() != attributes.end()) {
                __builtin_prefetch(&*attributes.begin());
            }
        }
        {
            auto spanEncoder = encoder.startSpans();
            entries[i].span->encode(spanEncoder, m_log);
        }
        // Already past the budget: the rest cannot make it fit.
        if (stream.currentLength() >= m_remainingCapacity) {
            return;
        }
    }
}

void SpanExportBuilder::writeCustomTags(collector::ClusterSpanEnvelopeEncoder& encoder,
                                        const ClusterSpanEnvelopeData& data)
{
    const std::vector<Entry>& entries = m_storage.m_entries;
    std::vector<const CustomTag*>& tags = m_storage.m_tagScratch;
    // The chain can only be walked forwards, so the tags are gathered in a scratch list and then
    // written in reverse. The pointers hold because no tag is added while a message is built.
    tags.clear();
    for (std::uint32_t i = data.firstSpan; i != ClusterSpanEnvelopeData::NONE;
         i = entries[i].next) {
        if (entries[i].customTag != ClusterSpanEnvelopeData::NONE) {
            tags.push_back(&m_storage.m_customTags[entries[i].customTag]);
        }
    }
    // Back to front: the last tag first, so that they stand in their order.
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
        (*it)->serializeToEnvelope(encoder, &m_log);
    }
}

// Makes the writing of a group all or nothing: unless the result is OK, both the stream and the
// remaining budget go back to where they were.
SpanExportBuilder::Result SpanExportBuilder::fillPylonquardSpanEnvelope(
    protostream::OutputBuffer& stream, MessageAllocator& allocator, const CSEGroupingKey& key,
    const ClusterSpanEnvelopeData& data, std::size_t& envelopeSize)
{
    const protostream::OutputBuffer::Mark mark = stream.mark();
    const std::uint64_t budget = m_remainingCapacity;
    try {
        const Result result = fillEnvelopeInPlace(stream, allocator, key, data, envelopeSize);
        if (result != Result::OK) {
            stream.rollBack(mark);
            // The container may have been charged already. With a budget of 1000, a container of
            // 400 leaves 600; an envelope of 700 is then refused and the budget returns to 1000.
            m_remainingCapacity = budget;
        }
        return result;
    } catch (...) {
        // A span that failed half-way leaves the message as it was before the group.
        stream.rollBack(mark);
        m_remainingCapacity = budget;
        throw;
    }
}

// Opens three nested messages, fills the innermost first and closes them from the inside out, each
// with its field number in the parent. Must be called with the SpanExport message open, and leaves
// closing after a failure to the rollback in its caller.
SpanExportBuilder::Result SpanExportBuilder::fillEnvelopeInPlace(
    protostream::OutputBuffer& stream, MessageAllocator& allocator, const CSEGroupingKey& key,
    const ClusterSpanEnvelopeData& data, std::size_t& envelopeSize)
{
    // The nested parts are written straight into the message, each inside its parent's
    // length-delimited field: the bytes are those of parts built apart and copied in, without
    // the copies.
    enum : std::uint32_t {
        E_SPANS = 5,    // SpanExport
        P_TRACE_ID = 1, // PylonquardSpanEnvelope
        P_SERVER_ID = 2,
        P_CLUSTER_SPAN_ENVELOPE = 3,
        C_SPAN_CONTAINER = 4 // ClusterSpanEnvelope
    };
    stream.pushMessageStart(); // PylonquardSpanEnvelope
    // The outer envelope carries either the server id or the trace id, never both.
    if (isRoutable(data.serverId)) {
        // The detour through the signed 64-bit type extends the sign, as protobuf does for
        // negative int32 values: -5 becomes 0xFFFFFFFFFFFFFFFB.
        stream.writeUInt64Field(P_SERVER_ID,
                                static_cast<std::uint64_t>(std::int64_t{data.serverId}));
    } else {
        const std::string_view traceId = view(key.traceId());
        stream.writeLengthDelimitedField(P_TRACE_ID, traceId.size(), traceId.data());
    }
    stream.pushMessageStart(); // ClusterSpanEnvelope
    stream.pushMessageStart(); // SpanContainer
    createSpanContainer(stream, data);
    const std::size_t containerSize = stream.currentLength();
    // The size test comes before the allocator test because the results differ: a group that is
    // too large may wait for the next message, a failed one is dropped. A size equal to the budget
    // is already too large.
    if (containerSize >= m_remainingCapacity) {
        return Result::TOO_LARGE;
    }
    // The allocator decides as it did when each part was copied out into a block of its own.
    if (!hasRoom(allocator, containerSize, 1)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "SpanExportBuilder::createSpanContainer: Failed to allocate");
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "SpanExportBuilder::createClusterSpanEnvelope: Failed to "
                                "create SpanContainer");
        return Result::FAILED;
    }
    // The container is charged here and again below as part of the envelope. From a budget of
    // 1000, a container of 400 and an envelope of 430 leave 170.
    m_remainingCapacity -= containerSize;
    stream.finishNestedField(C_SPAN_CONTAINER);
    {
        collector::ClusterSpanEnvelopeEncoder encoder(stream);
        // A path info of -1 only costs the field and a warning; the group still goes out.
        if (key.pathInfo() != -1) {
            encoder.writePathInfo(key.pathInfo());
        } else {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "SpanExportBuilder::createClusterSpanEnvelope: Pathinfo is "
                                    "invalid");
        }
        // Written whichever way the outer envelope is routed, so the trace is known next to a
        // server id too.
        encoder.writeTraceId(view(key.traceId()));
        if (data.hasCustomTags) {
            writeCustomTags(encoder, data);
        }
    }
    envelopeSize = stream.currentLength();
    if (envelopeSize >= m_remainingCapacity) {
        return Result::TOO_LARGE;
    }
    // Asks for container and envelope together, with two headers, although neither gets a block
    // here.
    if (!hasRoom(allocator, containerSize + envelopeSize, 2)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "SpanExportBuilder::createClusterSpanEnvelope: Failed to allocate");
        return Result::FAILED;
    }
    m_remainingCapacity -= envelopeSize;
    // Closes the cluster envelope inside the routing envelope; the next call closes that one
    // inside the SpanExport message.
    stream.finishNestedField(P_CLUSTER_SPAN_ENVELOPE);
    stream.finishNestedField(E_SPANS);
    return Result::OK;
}

MessageAllocator::AutoPointer
SpanExportBuilder::serializeExportMetaInfo(protostream::OutputBuffer& stream,
                                           MessageAllocator& allocator) const
{
    // The message stream doubles as scratch space, so this has to run before the root encoder is
    // opened.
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
    // Comes back empty when the allocator has no room; the message is then sent without this part
    // and a warning is logged.
    return copyOut(stream, allocator);
}

// Has to run while the group still holds its spans, as eraseGroup resets the pointers read here.
void SpanExportBuilder::logEnvelope(const CSEGroupingKey& key, const ClusterSpanEnvelopeData& data,
                                    std::size_t envelopeSize) const
{
    // Leaves early because the debug text of each span is costly to build.
    if (!m_verbose || !util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        return;
    }
    if (isRoutable(data.serverId)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "SpanExportBuilder:   PylonquardSpanEnvelope "
                                "{{\"serverId\": {}, \"clusterSpanEnvelopeSize\": {}}}",
                                data.serverId, envelopeSize);
    } else {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "SpanExportBuilder:   PylonquardSpanEnvelope "
                                "{{\"traceId\": \"{}\", \"clusterSpanEnvelopeSize\": {}}}",
                                key.traceId().toString(), envelopeSize);
    }
    util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                            "SpanExportBuilder:     ClusterSpanEnvelope ({} bytes) "
                            "{{\"traceId\": \"{}\", \"pathInfo\": {}, \"spanCount\": {}}}",
                            envelopeSize, key.traceId().toString(), key.pathInfo(), data.spanCount);
    const std::vector<Entry>& entries = m_storage.m_entries;
    for (std::uint32_t i = data.firstSpan; i != ClusterSpanEnvelopeData::NONE;
         i = entries[i].next) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "SpanExportBuilder:       Span {}",
                                entries[i].span->toDebugString());
    }
}

// Builds one message from as many groups as fit and removes them from the builder. Call it again
// for the groups left over. An empty result can mean no groups, only dropped groups or no room for
// the final block.
MessageAllocator::AutoPointer
SpanExportBuilder::createSpanExportMessage(MessageAllocator& allocator,
                                           protostream::OutputBuffer& stream)
{
    if (m_groups.empty()) {
        return {};
    }
    // Each message starts with the full budget, so a group that came too late for one message gets
    // a fresh chance in the next.
    m_remainingCapacity = stream.capacity();
    const MessageAllocator::AutoPointer meta = serializeExportMetaInfo(stream, allocator);

    // The groups in this message: they leave the builder once the message is decided, and
    // their spans count as sent only when it exists.
    std::vector<Groups::iterator>& written = m_storage.m_written;
    written.clear();
    {
        collector::SpanExportEncoder root(stream);
        for (auto it = m_groups.begin(); it != m_groups.end();) {
            const CSEGroupingKey& key = it->first;
            const ClusterSpanEnvelopeData& data = it->second;
            // Such a group comes from a server id set for a key that never received a span.
            if (data.spanCount == 0) {
                it = eraseGroup(it);
                continue;
            }
            std::size_t envelopeSize = 0;
            const Result result =
                fillPylonquardSpanEnvelope(stream, allocator, key, data, envelopeSize);
            if (result == Result::FAILED) {
                // Only this group is lost; the others still go out.
                util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                        "SpanExportBuilder::createSpanExportMessage: Failed to "
                                        "create ClusterSpanEnvelope");
                // key and data refer into the erased group and must not be used after this.
                it = eraseGroup(it);
                continue;
            }
            // Behind other groups, a group that does not fit waits. As the first in the message it
            // had the whole budget and would fail again, so it is dropped with a warning.
            if (result == Result::TOO_LARGE) {
                if (!written.empty()) {
                    // Full: this group and the rest go into the next message. Trying the rest
                    // here would encode every waiting group once per message.
                    break;
                }
                util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                        "SpanExportBuilder::createClusterSpanEnvelope: Stream "
                                        "capacity exceeded");
                it = eraseGroup(it);
                continue;
            }
            logEnvelope(key, data, envelopeSize);
            // The iterators are kept while other groups are erased, so the map must leave them
            // valid then.
            written.push_back(it);
            ++it;
        }
        if (written.empty()) {
            // Closed by hand, since the encoder's scope ends only after the stream has been
            // cleared.
            root.close();
            stream.clear();
            return {};
        }
        // These fields are written after the envelopes and so stand before them on the wire.
        root.writeTenantUUID(m_storage.m_tenantUUID);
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
    // Read first, because copyOut empties the stream.
    const std::size_t size = stream.size();
    MessageAllocator::AutoPointer message = copyOut(stream, allocator);
    const bool built = message.data() != nullptr;
    const std::vector<Entry>& entries = m_storage.m_entries;
    for (const Groups::iterator& group : written) {
        if (built) {
            // The next export of a span carries the next number.
            for (std::uint32_t i = group->second.firstSpan; i != ClusterSpanEnvelopeData::NONE;
                 i = entries[i].next) {
                // Span::IsNew takes a number other than 0 as sent. A span first exported with 0
                // holds 1 from here on, which ends its 3 s initial delay and starts the 25 s
                // rhythm.
                ++entries[i].span->updateSequenceNo;
            }
        }
        // The group leaves the builder even when the copy failed; its spans then keep their old
        // number.
        eraseGroup(group);
    }
    if (!built) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "SpanExportBuilder::createSpanExportMessage: Failed to allocate");
        return {};
    }
    logStructure(size, meta.size(), written.size());
    // The bytes are copied and encoded only when the dump is wanted and the log takes debug lines.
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
                            size, m_storage.m_tenantUUID, m_agentId, envelopes);
    // Ends in a comma and a space because it is set in front of timeSyncMode: an offset of 12
    // gives "clusterTimeOffsetMs": 12, and no offset gives nothing.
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

// Uses the given stream as scratch space: earlier content is lost, and the stream is empty again
// afterwards. Invalid attributes are logged and skipped.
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
    // Copied after the block above, when the encoder is gone and the content is finished.
    return copyOut(stream, allocator);
}

} // namespace correlation::span
