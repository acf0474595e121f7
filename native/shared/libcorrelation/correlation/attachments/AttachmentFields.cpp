/*
 * Stores the text fields of attachments, builds the pieces of their debug lines and hashes the
 * records behind sampling keys. The setters share one check, whether the member already holds a
 * text or only a hash, and log a rewrite while the old value is still there. The appendFieldText
 * overloads turn their value into text and leave the separator to appendFieldPiece, so a debug
 * line is a chain of calls on one string.
 */
#include <correlation/attachments/AttachmentFields.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/TextArena.h>
#include <correlation/attachments/WebRequestAttachment.h>

#include <util/HashableString.h>

#include <basics/hash/MurmurHash.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace correlation {

namespace {

// With out empty, ROWS and 5 give "ROWS=5"; a next call with SIZE and 10 makes it "ROWS=5,
// SIZE=10". The separator depends on out itself, so text put there beforehand is followed by a
// comma too.
void appendFieldPiece(std::string& out, const char* name, std::string_view value)
{
    if (!out.empty()) {
        out += ", ";
    }
    out += name;
    out += '=';
    out += value;
}

} // namespace

void setTextField(const Attachment& attachment, Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  util::HashableString& member, const util::HashableString& value)
{
    // The first store is silent. A value known only by its hash has no text, so a test for text
    // alone would miss its rewrite.
    if (!member.empty() || member.hash() != 0) {
        logSensorRewrite(attachment, correlation, member, value, field);
    }
    member = value;
}

void setOptionalStringField(const Attachment& attachment, Correlation& correlation,
                            ATTACHMENT_FIELD_ID field, std::optional<util::HashableString>& member,
                            const util::HashableString& value)
{
    if (!member) {
        member.emplace();
    }
    setTextField(attachment, correlation, field, *member, value);
}

void setOptionalStringField(const Attachment& attachment, Correlation& correlation,
                            ATTACHMENT_FIELD_ID field, std::optional<util::HashableString>& member,
                            const TextBytes& value)
{
    // A member engaged just now cannot hold an old value, so the check is skipped. The
    // HashableString made from the bytes serves the log line only; a first store makes none.
    if (!member) {
        member.emplace();
    } else if (hasTextOrHash(*member)) {
        logSensorRewrite(attachment, correlation, *member, value.toHashableString(), field);
    }
    value.copyTo(*member);
}

bool hasTextOrHash(const util::HashableString& value) noexcept
{
    return !value.empty() || value.hash() != 0;
}

bool isByteComparableCcsid(std::uint16_t ccsid) noexcept
{
    return ccsid == 367 || ccsid == 1208 || ccsid == 1209 || ccsid == 5304;
}

void addSpanAttribute(SpanAttributes& attributes, const char* key, CaptureValue value,
                      SpanAttributes::OverwritePolicy policy)
{
    static_cast<void>(attributes.add(util::HashableString(key), std::move(value), policy));
}

std::uint64_t samplingRecordHash(std::initializer_list<std::uint64_t> parts) noexcept
{
    constexpr std::size_t MAX_PARTS = 8;
    unsigned char record[MAX_PARTS * sizeof(std::uint64_t)];
    std::size_t length = 0;
    for (const std::uint64_t part : parts) {
        // The record has room for eight parts of 8 bytes, 64 in all. The loop stops when it is
        // full, so a ninth part would not change the hash.
        if (length == sizeof record) {
            break;
        }
        std::memcpy(record + length, &part, sizeof part); // little-endian, as the hash reads
        length += sizeof part;
    }
    return basics::hash::murmurHash64A(record, length, 0xe17a1465u);
}

const util::HashableString& emptyFieldText() noexcept
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const empty = new util::HashableString();
    return *empty;
}

const KeyValuesMap& emptyFieldEntries() noexcept
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const empty = new KeyValuesMap();
    return *empty;
}

void appendFieldText(std::string& out, const char* name, const util::HashableString& value)
{
    appendFieldPiece(out, name, logging::getCapturedStringText(value));
}

void appendFieldText(std::string& out, const char* name, std::int64_t value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, std::int32_t value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, bool value)
{
    appendFieldPiece(out, name, value ? "true" : "false");
}

void appendFieldText(std::string& out, const char* name, double value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, float value)
{
    appendFieldPiece(out, name, fmt::format("{}", value));
}

void appendFieldText(std::string& out, const char* name, const KeyValuesMap& value)
{
    // Three entries print as "[3 keys]"; the keys and values themselves stay out of the text.
    appendFieldPiece(out, name, fmt::format("[{} keys]", value.size()));
}

} // namespace correlation
