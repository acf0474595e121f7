#pragma once

// The helpers the generated field code of the attachment kinds stands on: storing a text field
// (with the rewrite line), the empty values of the readers and the pieces of toString.

#include <correlation/attachments/Attachment.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace util {
class HashableString;
}

namespace correlation {

class Correlation;
class KeyValuesMap;
struct TextBytes;

/// Stores a text field; when the field already holds a text or a hash, a sensor rewrites it,
/// which is logged (debug, through the warning limiter) before the new value is kept.
void setTextField(const Attachment& attachment, Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  util::HashableString& member, const util::HashableString& value);

/// setTextField for an optional field, which it engages.
void setOptionalStringField(const Attachment& attachment, Correlation& correlation,
                            ATTACHMENT_FIELD_ID field, std::optional<util::HashableString>& member,
                            const util::HashableString& value);
/// The same for a caller's bytes, written into the field's own text without a copy between.
void setOptionalStringField(const Attachment& attachment, Correlation& correlation,
                            ATTACHMENT_FIELD_ID field, std::optional<util::HashableString>& member,
                            const TextBytes& value);

/// A text or a hash: what the records send of a string field.
bool hasTextOrHash(const util::HashableString& value) noexcept;
/// ASCII and the UTF-8 numbers (367, 1208, 1209, 5304): texts that compare by their bytes.
bool isByteComparableCcsid(std::uint16_t ccsid) noexcept;
/// Adds a single-value span attribute under the policy (a full set leaves it out).
void addSpanAttribute(SpanAttributes& attributes, const char* key, CaptureValue value,
                      SpanAttributes::OverwritePolicy policy);
/// The hash of a sampling key's record of 64-bit values: MurmurHash64A (seed 0xe17a1465)
/// over their little-endian bytes in order.
std::uint64_t samplingRecordHash(std::initializer_list<std::uint64_t> parts) noexcept;

const util::HashableString& emptyFieldText() noexcept;
const KeyValuesMap& emptyFieldEntries() noexcept;

/// Appends "NAME=value" (after ", " unless out is empty); texts only by length and hash.
void appendFieldText(std::string& out, const char* name, const util::HashableString& value);
void appendFieldText(std::string& out, const char* name, std::int64_t value);
void appendFieldText(std::string& out, const char* name, std::int32_t value);
void appendFieldText(std::string& out, const char* name, bool value);
void appendFieldText(std::string& out, const char* name, double value);
void appendFieldText(std::string& out, const char* name, float value);
void appendFieldText(std::string& out, const char* name, const KeyValuesMap& value);

} // namespace correlation
