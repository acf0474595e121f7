/*
 * Writes texts as nested messages into a buffer that is filled back to front, so what is appended
 * last stands first on the wire. A text that passes the small-text check goes out in one append
 * with one-byte tags and lengths; other values take the general route, which opens a nested
 * message, appends its fields and closes it. The pair methods build on the same two routes, then
 * close the encoder, which hands control back to its parent. Both routes must give identical bytes
 * and the same order of observer calls, since readers cannot tell which one ran.
 */
#include <protostream/ProtobufMessageEncoder.h>

#include <protostream/IStringObserver.h>

#include <util/HashableString.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

namespace protostream {

namespace {

constexpr std::uint32_t HASH_FIELD = 1;
constexpr std::uint32_t CCSID_FIELD = 2;
constexpr std::uint32_t VALUE_FIELD = 3;
constexpr std::uint32_t TRUNCATED_FIELD = 4;
constexpr std::uint32_t UNAVAILABLE_FIELD = 5;
constexpr std::uint16_t DEFAULT_CCSID_PROTOBUF_MESSAGE_ENCODER = 1209;

// A UTF-8 text without marks whose nested message (text field, its length, the message's
// length and the tag) takes one byte for each tag and length.
bool isSmallBytes(std::size_t length, std::uint32_t fieldTag) noexcept
{
    // The text field adds two bytes to the text, so 125 gives a nested length of 127, the largest
    // one-byte varint, while 126 would give 128 and need two bytes. A length-delimited tag stays
    // below 0x80 up to field 15 (15 * 8 + 2 = 122); field 16 gives 130.
    return length <= 125 && fieldTag < 0x80;
}

bool isSmallText(const util::HashableString& value, std::uint32_t fieldTag) noexcept
{
    return value.hash() == 0 && !value.unavailable() && !value.truncated() &&
           value.ccsid() == DEFAULT_CCSID_PROTOBUF_MESSAGE_ENCODER &&
           isSmallBytes(value.length(), fieldTag);
}

} // namespace

void ProtobufMessageEncoder::writeHashableString(std::uint32_t field,
                                                 const util::HashableString& value)
{
    // The truncated mark plays no part here: an empty value without hash or CCSID is skipped even
    // when it is marked as cut.
    if (value.hash() == 0 && value.ccsid() == util::ccsid::CCSID_INVALID && value.empty() &&
        !value.unavailable()) {
        return;
    }
    if (!value.unavailable() && value.hash() == 0) {
        // Checked before the nested message is opened, so that a refused value leaves the
        // buffer's nesting intact.
        UTIL_REQUIRE_ARGUMENT(value.ccsid() != util::ccsid::CCSID_INVALID);
    }
    OutputBuffer& out = *m_buffer;
    // Told after the refusal above, so a rejected value is never observed, while hashed and
    // unavailable ones are.
    if (IStringObserver* observer = out.getStringObserver()) {
        observer->observe(value);
    }
    const std::uint32_t fieldTag = OutputBuffer::tag(field, OutputBuffer::LENGTH_DELIMITED);
    // Most texts are short UTF-8 ones without marks: their whole nested message (text field,
    // its length, the length of the nested message and the tag) is appended in one step.
    if (isSmallText(value, fieldTag)) {
        out.writeSmallNestedBytesField(
            fieldTag, OutputBuffer::tag(VALUE_FIELD, OutputBuffer::LENGTH_DELIMITED), value.data(),
            static_cast<std::uint32_t>(value.length()));
        m_isActive = true;
        return;
    }
    out.pushMessageStart();
    // The first match wins: a value that is unavailable and also has hash 5 and a text is written
    // as the unavailable mark alone.
    if (value.unavailable()) {
        out.writeInt32Field(UNAVAILABLE_FIELD, 1);
    } else if (value.hash() != 0) {
        out.writeFixed64Field(HASH_FIELD, value.hash());
    } else {
        // Appended first, so it ends up last on the wire: a truncated "hi" in CCSID 819 reads as
        // truncated, CCSID, text.
        out.writeLengthDelimitedField(VALUE_FIELD, value.length(), value.data());
        if (value.ccsid() != DEFAULT_CCSID_PROTOBUF_MESSAGE_ENCODER) {
            out.writeInt32Field(CCSID_FIELD, value.ccsid());
        }
        if (value.truncated()) {
            out.writeInt32Field(TRUNCATED_FIELD, 1);
        }
    }
    out.finishNestedField(field);
    m_isActive = true;
}

void ProtobufMessageEncoder::writeTextPairAndClose(std::uint32_t firstField,
                                                   const util::HashableString& first,
                                                   std::uint32_t secondField,
                                                   const util::HashableString& second)
{
    PROTOSTREAM_REQUIRE_ACTIVE();
    const std::uint32_t firstTag = OutputBuffer::tag(firstField, OutputBuffer::LENGTH_DELIMITED);
    const std::uint32_t secondTag = OutputBuffer::tag(secondField, OutputBuffer::LENGTH_DELIMITED);
    // One value outside the small form sends both down the general route, which also copes with
    // hashes, marks, other CCSIDs and empty values that write nothing.
    if (!isSmallText(first, firstTag) || !isSmallText(second, secondTag)) {
        // The second text goes in first so that the first one leads on the wire.
        writeHashableString(secondField, second);
        writeHashableString(firstField, first);
        close();
        return;
    }
    OutputBuffer& out = *m_buffer;
    if (IStringObserver* observer = out.getStringObserver()) {
        // Same order as the general route, second before first.
        observer->observe(second);
        observer->observe(first);
    }
    out.writeSmallNestedBytesFieldPair(
        firstTag, first.data(), static_cast<std::uint32_t>(first.length()), secondTag,
        second.data(), static_cast<std::uint32_t>(second.length()),
        OutputBuffer::tag(VALUE_FIELD, OutputBuffer::LENGTH_DELIMITED));
    close();
}

bool ProtobufMessageEncoder::tryWriteUtf8PairAndClose(std::uint32_t firstField,
                                                      std::string_view first,
                                                      std::uint32_t secondField,
                                                      std::string_view second)
{
    PROTOSTREAM_REQUIRE_ACTIVE();
    const std::uint32_t firstTag = OutputBuffer::tag(firstField, OutputBuffer::LENGTH_DELIMITED);
    const std::uint32_t secondTag = OutputBuffer::tag(secondField, OutputBuffer::LENGTH_DELIMITED);
    // Both sizes are tested before the first append, so after false the caller can pass the same
    // pair to writeTextPairAndClose on this encoder.
    if (!isSmallBytes(first.size(), firstTag) || !isSmallBytes(second.size(), secondTag)) {
        return false;
    }
    OutputBuffer& out = *m_buffer;
    out.writeSmallNestedBytesFieldPair(
        firstTag, first.data(), static_cast<std::uint32_t>(first.size()), secondTag, second.data(),
        static_cast<std::uint32_t>(second.size()),
        OutputBuffer::tag(VALUE_FIELD, OutputBuffer::LENGTH_DELIMITED));
    close();
    return true;
}

namespace detail {

void throwNotActive(const char* file, int line, const char* method, const char* signature)
{
    // Runs before the throw because it may end the process when fast assertions are switched on;
    // otherwise it returns and the exception follows.
    util::detail::fastAssertFailed("isActive", file, line, method, nullptr);
    util::detail::throwAssertionFailed("isActive", nullptr, signature, file, line);
}

} // namespace detail

} // namespace protostream
