#pragma once

// The semantic-tracing writer that sends every event to the monitoring server as a message of
// its own (content type SEMANTIC_TRACING): the event's channel and event descriptors and one
// event record whose bytes are the property values as protocol-buffer fields.

#include <util/sto/PropertyType.h>
#include <util/sto/Writer.h>

#include <protocols/messages/semantictracing/Enumerations.pb-c.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct Protocols__Messages__Semantictracing__SemanticTracingMessage;
struct Protocols__Messages__Semantictracing__EventData;

namespace protostream {
class OutputBuffer;
} // namespace protostream

namespace agent::communication {
class Dispatcher;
} // namespace agent::communication

namespace agent::configuration {

/// The wire type of a property type. Booleans travel as STRING and 16-bit values as INT32
/// (what the server expects); unsigned values as the signed type of their width. A value
/// outside the eight throws util::sto::SemanticLogException "invalid property type".
Protocols__Messages__Semantictracing__PROPERTYTYPE mapPropertyType(util::sto::PropertyType type);

/// Not thread-safe: the writing node in front of it serialises the calls. The property with
/// index i is written as field i + 1 (field numbers start at 1); numbers are zigzag varints,
/// unsigned ones reinterpreted as the signed value of their width (16-bit ones widened without
/// sign). The buffer builds back to front, so the fields stand in reverse order of the writes.
class SemanticTracingMessageWriter final : public util::sto::Writer {
public:
    /// The dispatcher must outlive the writer; its allocator holds the messages being built.
    explicit SemanticTracingMessageWriter(communication::Dispatcher& dispatcher);
    /// Frees an event or message still open; nothing is sent.
    ~SemanticTracingMessageWriter() override;

    SemanticTracingMessageWriter(const SemanticTracingMessageWriter&) = delete;
    SemanticTracingMessageWriter& operator=(const SemanticTracingMessageWriter&) = delete;

    /// Opens the message (when none is open) and adds the channel and event descriptors, and a
    /// new event record. OutOfMessageBuffersException when the allocator refuses,
    /// SemanticLogException for an unknown property type; what was added stays open then.
    void beginEvent(const util::sto::ChannelInfo* channel,
                    const util::sto::EventType& type) override;
    /// Completes the event record and hands the message to the dispatcher's asynchronous send.
    void endEvent() override;

    void writeBool(std::size_t index, bool value) override;
    void writeString(std::size_t index, std::string_view text) override;
    void writeInt16(std::size_t index, const std::int16_t* value) override;
    void writeInt32(std::size_t index, const std::int32_t* value) override;
    void writeInt64(std::size_t index, const std::int64_t* value) override;
    void writeUInt16(std::size_t index, const std::uint16_t* value) override;
    void writeUInt32(std::size_t index, const std::uint32_t* value) override;
    void writeUInt64(std::size_t index, const std::uint64_t* value) override;

    static constexpr std::size_t PROPERTY_BUFFER_CAPACITY = 5120;

private:
    void writeSInt32(std::size_t index, std::int32_t value);
    void writeSInt64(std::size_t index, std::int64_t value);

    communication::Dispatcher* m_dispatcher;
    Protocols__Messages__Semantictracing__SemanticTracingMessage* m_message = nullptr;
    Protocols__Messages__Semantictracing__EventData* m_eventData = nullptr;
    std::unique_ptr<protostream::OutputBuffer> m_properties;
};

} // namespace agent::configuration
