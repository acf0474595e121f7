#pragma once

// The helpers the generated field code of the attachment kinds stands on: storing a text field
// (with the rewrite line), the empty values of the readers and the pieces of toString.

#include <correlation/attachments/Attachment.h>

#include <cstdint>
#include <optional>
#include <string>

namespace util {
class HashableString;
}

namespace correlation {

class Correlation;
class KeyValuesMap;

/// Stores a text field; when the field already holds a text or a hash, a sensor rewrites it,
/// which is logged (debug, through the warning limiter) before the new value is kept.
void setTextField(const Attachment& attachment, Correlation& correlation, ATTACHMENT_FIELD_ID field,
                  util::HashableString& member, const util::HashableString& value);

/// setTextField for an optional field, which it engages.
void setOptionalStringField(const Attachment& attachment, Correlation& correlation,
                            ATTACHMENT_FIELD_ID field, std::optional<util::HashableString>& member,
                            const util::HashableString& value);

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
