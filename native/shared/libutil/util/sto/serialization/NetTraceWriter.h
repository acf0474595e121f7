#pragma once

#include <util/sto/EventType.h>
#include <util/sto/Writer.h>
#include <util/sto/serialization/WriteTarget.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace util {
class IClockProvider;
} // namespace util

namespace util::sto::serialization {

/// Writes events to a Nettrace stream: the file header at construction, then per event an
/// event block, preceded the first time a type is seen by a metadata block describing it.
/// Every block holds one event. The properties "threadId", "channelId", "eventId",
/// "localTime", "monoTime" and "clusterTime" describe the event rather than its payload: an
/// int64 "monoTime" becomes its time stamp, a uint64 "threadId" its thread id, the rest is
/// dropped. Not thread-safe.
class NetTraceWriter final : public Writer {
public:
    /// (sizeLimit in bytes, itemLimit in events); 0 is none.
    using Limits = std::pair<std::uint64_t, std::uint64_t>;

    /// Opens the target and writes the header, timed by `clock` (the monotonic clock in wall
    /// time when null; the clock need not outlive the constructor). A target that does not
    /// open drops everything. A file ends at the first event that begins once `sizeLimit`
    /// bytes are written or more than `itemLimit` events have begun; it is not reopened.
    NetTraceWriter(std::shared_ptr<WriteTarget> target, Limits limits,
                   const IClockProvider* clock = nullptr);
    /// Ends the stream and closes the target.
    ~NetTraceWriter() override;

    NetTraceWriter(const NetTraceWriter&) = delete;
    NetTraceWriter& operator=(const NetTraceWriter&) = delete;

    /// Throws util::sto::SemanticLogException for a property of unknown type when the type's
    /// metadata is due; the event is then dropped and nothing of it reaches the file.
    void beginEvent(const ChannelInfo* channel, const EventType& type) override;
    void endEvent() override;

    // A write for an index beyond the event type's properties, outside an event or with a null
    // value is ignored.
    void writeBool(std::size_t index, bool value) override;
    void writeString(std::size_t index, std::string_view text) override;
    void writeInt16(std::size_t index, const std::int16_t* value) override;
    void writeInt32(std::size_t index, const std::int32_t* value) override;
    void writeInt64(std::size_t index, const std::int64_t* value) override;
    void writeUInt16(std::size_t index, const std::uint16_t* value) override;
    void writeUInt32(std::size_t index, const std::uint32_t* value) override;
    void writeUInt64(std::size_t index, const std::uint64_t* value) override;

    /// Bytes written to the file so far.
    std::uint64_t getPosition() const noexcept { return m_position; }
    std::uint64_t getEventsBegun() const noexcept { return m_eventsBegun; }

private:
    using Bytes = std::vector<std::uint8_t>;

    void writeHeader(const IClockProvider& clock);
    void writeMetadata(const EventType& type);
    void writeBlock(const char* typeName, const Bytes& payload, std::uint32_t metadataId,
                    std::uint64_t threadId, std::int64_t timestamp);
    void endFile();
    void flush();

    /// The property a value goes to, or null when the write is to be ignored.
    const PropertyDefinition* propertyFor(std::size_t index) const;
    void fillGap(std::size_t index);
    template <class T>
    void writeNumber(std::size_t index, const T* value);

    std::shared_ptr<WriteTarget> m_target;
    std::uint64_t m_position = 0;
    std::uint64_t m_sizeLimit;
    std::uint64_t m_eventsBegun = 0;
    std::uint64_t m_itemLimit;
    Bytes m_payload;
    std::size_t m_nextProperty = 0;
    std::int64_t m_timestamp = 0;
    std::uint64_t m_threadId = 0;
    std::uint32_t m_sequenceNumber = 0;
    const ChannelInfo* m_channel = nullptr;
    const EventType* m_eventType = nullptr;
    std::set<std::uint32_t> m_describedTypes;
    // The bytes of the block being written, before they go to the stream.
    Bytes m_block;
    std::u16string m_utf16;
};

} // namespace util::sto::serialization
