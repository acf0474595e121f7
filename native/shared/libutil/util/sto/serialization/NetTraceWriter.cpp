#include <util/sto/serialization/NetTraceWriter.h>

#include <util/IClockProvider.h>
#include <util/MonotonicClockProvider.h>
#include <util/Preconditions.h>
#include <util/sto/serialization/detail/NetTraceTypeCode.h>
#include <zq/utctime.h>

#include <basics/encoding/conversion/UtfConversion.h>

#include <unistd.h>

#include <ctime>
#include <string_view>
#include <type_traits>

namespace util::sto::serialization {

namespace {

constexpr std::uint8_t TAG_NULL_REFERENCE = 1; // also ends the stream
constexpr std::uint8_t TAG_BEGIN_PRIVATE_OBJECT = 5;
constexpr std::uint8_t TAG_END_OBJECT = 6;

constexpr char PROVIDER_NAME[] = "Sorbanix";
// Event block header: its size, flags, minimum and maximum time stamp.
constexpr std::uint16_t BLOCK_HEADER_SIZE = 20;
// What an event record holds besides its payload, counted from the metadata id on.
constexpr std::uint32_t EVENT_HEADER_SIZE = 76;
// Block header, the event's size field and the event header.
constexpr std::uint32_t BLOCK_OVERHEAD = BLOCK_HEADER_SIZE + 4 + EVENT_HEADER_SIZE;
constexpr std::uint64_t TICKS_PER_SECOND = 1000000; // time stamps are microseconds

bool isHeaderProperty(std::string_view name)
{
    return name == "threadId" || name == "channelId" || name == "eventId" || name == "localTime" ||
           name == "monoTime" || name == "clusterTime";
}

template <class T>
void append(std::vector<std::uint8_t>& bytes, T value)
{
    static_assert(std::is_integral_v<T>);
    using Unsigned = std::make_unsigned_t<T>;
    auto bits = static_cast<Unsigned>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        if constexpr (sizeof(T) > 1) {
            bits = static_cast<Unsigned>(bits >> 8);
        }
    }
}

void appendZeros(std::vector<std::uint8_t>& bytes, std::size_t count)
{
    bytes.insert(bytes.end(), count, 0);
}

/// Little-endian UTF-16 and a terminating zero unit.
void appendText(std::vector<std::uint8_t>& bytes, std::string_view text, std::u16string& scratch)
{
    basics::encoding::conversion::utf8ToUtf16(text.data(), text.size(), scratch,
                                              basics::encoding::conversion::REPLACEMENT_CHARACTER);
    bytes.reserve(bytes.size() + 2 * scratch.size() + 2);
    for (const char16_t unit : scratch) {
        append(bytes, static_cast<std::uint16_t>(unit));
    }
    append(bytes, std::uint16_t{0});
}

void appendShortString(std::vector<std::uint8_t>& bytes, std::string_view text)
{
    append(bytes, static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

/// Object head: begin, its type (a null-referenced type of the version and name), end of type.
void appendObjectHead(std::vector<std::uint8_t>& bytes, std::uint32_t version,
                      std::string_view typeName)
{
    append(bytes, TAG_BEGIN_PRIVATE_OBJECT);
    append(bytes, TAG_BEGIN_PRIVATE_OBJECT);
    append(bytes, TAG_NULL_REFERENCE);
    append(bytes, version);
    append(bytes, version); // the minimum reader version
    appendShortString(bytes, typeName);
    append(bytes, TAG_END_OBJECT);
}

/// The zero value of a property in the payload; nothing for a type that has no size.
void appendZeroValue(std::vector<std::uint8_t>& bytes, PropertyType type)
{
    switch (type) {
    case PropertyType::STRING:
    case PropertyType::INT16:
    case PropertyType::UINT16:
        appendZeros(bytes, 2);
        break;
    case PropertyType::BOOL:
    case PropertyType::INT32:
    case PropertyType::UINT32:
        appendZeros(bytes, 4);
        break;
    case PropertyType::INT64:
    case PropertyType::UINT64:
        appendZeros(bytes, 8);
        break;
    }
}

} // namespace

NetTraceWriter::NetTraceWriter(std::shared_ptr<WriteTarget> target, Limits limits,
                               const IClockProvider* clock)
    : m_target(std::move(target)), m_sizeLimit(limits.first), m_itemLimit(limits.second)
{
    UTIL_REQUIRE_ARGUMENT(m_target != nullptr);
    m_target->open(0);
    if (clock != nullptr) {
        writeHeader(*clock);
    } else {
        writeHeader(MonotonicClockProvider());
    }
}

NetTraceWriter::~NetTraceWriter()
{
    try {
        if (m_target->isOpen()) {
            endFile();
        }
    } catch (...) {
    }
}

void NetTraceWriter::writeHeader(const IClockProvider& clock)
{
    const std::int64_t nanos = clock.now().time_since_epoch().count();
    const std::time_t seconds = static_cast<std::time_t>(nanos / 1000000000);
    std::tm utc{};
    zq_time_utcFields(seconds, &utc);

    static constexpr std::string_view MAGIC = "Nettrace";
    m_block.insert(m_block.end(), MAGIC.begin(), MAGIC.end());
    appendShortString(m_block, "!FastSerialization.1");

    appendObjectHead(m_block, 4, "Trace");
    append(m_block, static_cast<std::uint16_t>(utc.tm_year + 1900));
    append(m_block, static_cast<std::uint16_t>(utc.tm_mon + 1));
    append(m_block, static_cast<std::uint16_t>(utc.tm_wday));
    append(m_block, static_cast<std::uint16_t>(utc.tm_mday));
    append(m_block, static_cast<std::uint16_t>(utc.tm_hour));
    append(m_block, static_cast<std::uint16_t>(utc.tm_min));
    append(m_block, static_cast<std::uint16_t>(utc.tm_sec));
    append(m_block, static_cast<std::uint16_t>((nanos / 1000000) % 1000));
    append(m_block, static_cast<std::int64_t>(nanos / 1000)); // the synchronisation time stamp
    append(m_block, TICKS_PER_SECOND);
    append(m_block, std::uint32_t{sizeof(void*)});
    append(m_block, static_cast<std::uint32_t>(::getpid()));
    append(m_block, std::uint32_t{1}); // processors
    append(m_block, std::uint32_t{0}); // expected sampling rate
    append(m_block, TAG_END_OBJECT);
    flush();
}

void NetTraceWriter::beginEvent(const ChannelInfo* channel, const EventType& type)
{
    m_channel = channel;
    m_eventType = &type;
    m_nextProperty = 0;
    m_timestamp = 0;
    m_threadId = 0;
    m_payload.clear(); // whatever an event left unended must not leak into this one

    if (!m_target->isOpen()) {
        return;
    }
    if ((m_sizeLimit != 0 && m_position >= m_sizeLimit) ||
        (m_itemLimit != 0 && m_itemLimit < m_eventsBegun)) {
        endFile();
        return;
    }
    if (!m_describedTypes.contains(type.id)) {
        try {
            writeMetadata(type);
        } catch (...) {
            m_eventType = nullptr; // no event block without its metadata
            throw;
        }
        m_describedTypes.insert(type.id);
    }
    ++m_eventsBegun;
}

void NetTraceWriter::endEvent()
{
    if (m_eventType != nullptr && m_target->isOpen()) {
        fillGap(m_eventType->properties.size());
        writeBlock("EventBlock", m_payload, m_eventType->id + 1, m_threadId, m_timestamp);
    }
    m_eventType = nullptr;
    m_payload.clear();
}

void NetTraceWriter::writeMetadata(const EventType& type)
{
    // The payload first: an unknown property type throws before any byte reaches the file.
    Bytes payload;
    append(payload, type.id + 1); // metadata id
    appendText(payload, PROVIDER_NAME, m_utf16);
    append(payload, type.id + 1); // event id
    appendText(payload, type.name, m_utf16);
    append(payload, std::uint64_t{0}); // keywords
    append(payload, std::uint32_t{1}); // version
    append(payload, std::uint32_t{5}); // level
    std::uint32_t fields = 0;
    for (const PropertyDefinition& property : type.properties) {
        if (!isHeaderProperty(property.name)) {
            ++fields;
        }
    }
    append(payload, fields);
    for (const PropertyDefinition& property : type.properties) {
        if (!isHeaderProperty(property.name)) {
            append(payload, detail::toNetTraceTypeCode(property.type));
            appendText(payload, property.name, m_utf16);
        }
    }
    writeBlock("MetadataBlock", payload, 0, 0, 0);
}

void NetTraceWriter::writeBlock(const char* typeName, const Bytes& payload,
                                std::uint32_t metadataId, std::uint64_t threadId,
                                std::int64_t timestamp)
{
    const auto payloadSize = static_cast<std::uint32_t>(payload.size());
    appendObjectHead(m_block, 2, typeName);
    append(m_block, payloadSize + BLOCK_OVERHEAD);
    // The block's content starts at a multiple of 4 counted from the file's first byte.
    while ((m_position + m_block.size()) % 4 != 0) {
        append(m_block, std::uint8_t{0});
    }
    append(m_block, BLOCK_HEADER_SIZE);
    append(m_block, std::uint16_t{0}); // flags: uncompressed
    append(m_block, timestamp);        // minimum time stamp
    append(m_block, timestamp);        // maximum time stamp

    append(m_block, payloadSize + EVENT_HEADER_SIZE);
    append(m_block, metadataId);
    append(m_block, m_sequenceNumber++);
    append(m_block, threadId);
    append(m_block, std::uint64_t{0}); // capture thread id
    append(m_block, std::uint32_t{0}); // processor number
    append(m_block, std::uint32_t{0}); // stack id
    append(m_block, timestamp);
    appendZeros(m_block, 16); // activity id
    appendZeros(m_block, 16); // related activity id
    append(m_block, payloadSize);
    m_block.insert(m_block.end(), payload.begin(), payload.end());
    append(m_block, TAG_END_OBJECT);
    flush();
}

void NetTraceWriter::endFile()
{
    append(m_block, TAG_NULL_REFERENCE);
    flush();
    m_target->close();
}

void NetTraceWriter::flush()
{
    m_target->stream().write(reinterpret_cast<const char*>(m_block.data()),
                             static_cast<std::streamsize>(m_block.size()));
    m_position += m_block.size();
    m_block.clear();
}

const PropertyDefinition* NetTraceWriter::propertyFor(std::size_t index) const
{
    if (m_eventType == nullptr || index >= m_eventType->properties.size() || !m_target->isOpen()) {
        return nullptr;
    }
    return &m_eventType->properties[index];
}

void NetTraceWriter::fillGap(std::size_t index)
{
    for (; m_nextProperty < index; ++m_nextProperty) {
        const PropertyDefinition& property = m_eventType->properties[m_nextProperty];
        if (!isHeaderProperty(property.name)) {
            appendZeroValue(m_payload, property.type);
        }
    }
}

template <class T>
void NetTraceWriter::writeNumber(std::size_t index, const T* value)
{
    const PropertyDefinition* property = propertyFor(index);
    if (property == nullptr || value == nullptr) {
        return;
    }
    if (isHeaderProperty(property->name)) {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            if (property->name == "monoTime") {
                m_timestamp = *value;
            }
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            if (property->name == "threadId") {
                m_threadId = *value;
            }
        }
        return;
    }
    fillGap(index);
    append(m_payload, *value);
    m_nextProperty = index + 1;
}

void NetTraceWriter::writeBool(std::size_t index, bool value)
{
    const std::uint32_t asInt = value ? 1 : 0;
    writeNumber(index, &asInt);
}

void NetTraceWriter::writeString(std::size_t index, std::string_view text)
{
    const PropertyDefinition* property = propertyFor(index);
    if (property == nullptr || isHeaderProperty(property->name)) {
        return;
    }
    fillGap(index);
    appendText(m_payload, text, m_utf16);
    m_nextProperty = index + 1;
}

void NetTraceWriter::writeInt16(std::size_t index, const std::int16_t* value)
{
    writeNumber(index, value);
}

void NetTraceWriter::writeInt32(std::size_t index, const std::int32_t* value)
{
    writeNumber(index, value);
}

void NetTraceWriter::writeInt64(std::size_t index, const std::int64_t* value)
{
    writeNumber(index, value);
}

void NetTraceWriter::writeUInt16(std::size_t index, const std::uint16_t* value)
{
    writeNumber(index, value);
}

void NetTraceWriter::writeUInt32(std::size_t index, const std::uint32_t* value)
{
    writeNumber(index, value);
}

void NetTraceWriter::writeUInt64(std::size_t index, const std::uint64_t* value)
{
    writeNumber(index, value);
}

} // namespace util::sto::serialization
