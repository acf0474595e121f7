/*
 * Turns the JSON text of a structured span attribute into one attribute holding nested attribute
 * lists. parseRecordAttribute parses the text into a document, has checkRoot compare the root with
 * the requested kind, and then hands the root to RecordConverter, whose member, record and array
 * methods call each other down the tree. Every key and string value goes through a RecordTexts, so
 * the same conversion runs with the core's limits or with fixed ones. A refusal throws from
 * wherever it is found, so the caller gets a whole attribute or none.
 */
#include <technology/python/tracing/PythonCorrelationRecordParser.h>

#include <correlation/CaptureValue.h>
#include <correlation/Correlation.h>
#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJson.h>
#include <util/Preconditions.h>
#include <util/ccsid/Ccsid.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace technology::python::tracing::detail {

namespace {

using correlation::Attribute;
using correlation::CaptureValue;
using JsonValue = rapidjson::Value;

// Being noreturn, it lets the switch cases in scalar end in a refusal without a break or a return.
[[noreturn]] void refuseRecord(const char* reason)
{
    throw std::runtime_error(reason);
}

// The view borrows the document's memory and must not outlive it. Taking the stored length keeps
// text after an embedded NUL.
std::string_view stringOf(const JsonValue& value) noexcept
{
    return {value.GetString(), value.GetStringLength()};
}

/// Walks the parsed document. The depth of every record is checked before its members are
/// read, and arrays hold only scalars or records, so the recursion is bounded by the record
/// depth whatever the document's nesting.
class RecordConverter {
public:
    explicit RecordConverter(const RecordTexts& texts) noexcept : m_texts(texts) {}

    Attribute member(std::string_view keyText, const JsonValue& value, int depth) const
    {
        util::HashableString key = m_texts.key(keyText);
        // The attribute's own name comes through here too, so it is refused like any nested key
        // when it is too long.
        if (key.truncated()) {
            refuseRecord("Record attribute key exceeds supported length");
        }
        // The root enters with depth 0, so a root object is level 1; in {"a":{"b":1}} the object
        // under "a" is level 2.
        if (value.IsObject()) {
            return Attribute(key, record(value, depth + 1));
        }
        if (value.IsArray()) {
            return array(key, value, depth);
        }
        return Attribute(std::move(key), scalar(value));
    }

    std::vector<Attribute> record(const JsonValue& object, int depth) const
    {
        // Level 7 still passes and level 8 throws, before any member of that level is visited.
        if (depth > MAX_RECORD_DEPTH) {
            refuseRecord("Record attribute nesting depth exceeds supported limit");
        }
        std::vector<Attribute> members;
        members.reserve(object.MemberCount());
        // Members keep the document's order, and a repeated name is not merged here: each
        // occurrence becomes its own attribute.
        for (const auto& entry : object.GetObject()) {
            members.push_back(member(stringOf(entry.name), entry.value, depth));
        }
        return members;
    }

private:
    Attribute array(const util::HashableString& key, const JsonValue& value, int depth) const
    {
        const auto elements = value.GetArray();
        // This has to come before elements[0] is read, which an empty array does not have.
        if (elements.Empty()) {
            refuseRecord("Empty array value is not permitted in record attributes");
        }
        // The first element decides the kind of the whole array. [{"a":1},2] is refused in the
        // loop below, while [1,{"a":1}] and [[1]] take the scalar path and are refused by scalar.
        if (elements[0].IsObject()) {
            std::vector<std::vector<Attribute>> records;
            records.reserve(elements.Size());
            for (const JsonValue& element : elements) {
                if (!element.IsObject()) {
                    refuseRecord(
                        "Record attribute array value must not mix records with non-record "
                        "elements");
                }
                // The array adds no level of its own: its records sit one level below the record
                // that holds the array.
                records.push_back(record(element, depth + 1));
            }
            return Attribute(key, std::move(records));
        }
        std::vector<CaptureValue> scalars;
        scalars.reserve(elements.Size());
        for (const JsonValue& element : elements) {
            scalars.push_back(scalar(element));
        }
        return Attribute(key, std::move(scalars));
    }

    CaptureValue scalar(const JsonValue& value) const
    {
        switch (value.GetType()) {
        case rapidjson::kNullType:
            refuseRecord("Null value is not permitted in record attributes");
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            return CaptureValue(value.GetBool());
        case rapidjson::kStringType:
            return CaptureValue(m_texts.value(stringOf(value)));
        case rapidjson::kNumberType:
            // The order of the tests matters. 9223372036854775808 is one above the int64 range,
            // fails this test and passes IsUint64, so it is refused instead of wrapping to a
            // negative number or losing digits as a double.
            if (value.IsInt64()) {
                return CaptureValue(static_cast<std::int64_t>(value.GetInt64()));
            }
            if (value.IsUint64()) {
                refuseRecord("Integer value out of int64 range");
            }
            if (value.IsDouble()) {
                return CaptureValue(value.GetDouble());
            }
            refuseRecord("Record attribute numeric value has unsupported number representation");
        case rapidjson::kObjectType:
        case rapidjson::kArrayType:
            refuseRecord("Object or array value in unexpected context");
        }
        refuseRecord("Unsupported JSON value type");
    }

    // Held by reference, so the texts must outlive the converter.
    const RecordTexts& m_texts;
};

// The limit counts bytes. With limit 4, "abcdef" keeps "abcd" and is marked truncated; a text of
// exactly 4 bytes is kept whole and unmarked.
util::HashableString cutText(std::string_view text, std::size_t limit)
{
    const std::size_t kept = std::min(limit, text.size());
    return util::HashableString(basics::string::EncodedString(text.data(), kept, util::ccsid::UTF8),
                                0, kept < text.size());
}

// Looks at the root's shape only. The converter repeats the empty and mixed checks for arrays
// further down, with messages of their own.
void checkRoot(const JsonValue& root, RecordKind kind)
{
    if (kind == RecordKind::RECORD) {
        if (!root.IsObject()) {
            refuseRecord("Record attribute value must be a JSON object");
        }
    } else if (kind == RecordKind::RECORD_ARRAY) {
        if (!root.IsArray()) {
            refuseRecord("Record array attribute value must be a JSON array");
        }
        if (root.Empty()) {
            refuseRecord("Record array attribute value must not be empty");
        }
        for (const JsonValue& element : root.GetArray()) {
            if (!element.IsObject()) {
                refuseRecord("Record array attribute value must be an array of JSON objects");
            }
        }
    }
}

} // namespace

util::HashableString CoreRecordTexts::key(std::string_view text) const
{
    // No limit is passed, so the core's default applies; member refuses the key if that cut it.
    return m_core.createHashableString(util::ccsid::UTF8, text.data(), text.size());
}

util::HashableString CoreRecordTexts::value(std::string_view text) const
{
    // Read from the current configuration for each value rather than held in the object.
    const auto limit = m_core.config().current().spanAttributeValueTruncationLimit.get();
    return m_core.createHashableString(util::ccsid::UTF8, text.data(), text.size(),
                                       static_cast<std::int32_t>(limit));
}

util::HashableString FixedLimitRecordTexts::key(std::string_view text) const
{
    return cutText(text, m_keyLimit);
}

util::HashableString FixedLimitRecordTexts::value(std::string_view text) const
{
    return cutText(text, m_valueLimit);
}

correlation::Attribute parseRecordAttribute(const RecordTexts& texts, std::size_t keyLength,
                                            const char* key, const char* serializedJsonValue,
                                            RecordKind kind)
{
    // Must precede strlen, which cannot take a null pointer.
    UTIL_REQUIRE_ARGUMENT(serializedJsonValue != nullptr);
    // The document's pool takes 64 KiB chunks and lives for this call only.
    rapidjson::Document document;
    const std::string_view json(serializedJsonValue, std::strlen(serializedJsonValue));
    if (auto parsed = rapidjsonutil::parse(document, json); !parsed) {
        throw std::runtime_error(std::string("Attribute value must be valid JSON: ") +
                                 parsed.error().what());
    }
    checkRoot(document, kind);
    // A null key becomes the empty name whatever keyLength says, because a view over null with a
    // length must not be read.
    const std::string_view keyText =
        key == nullptr ? std::string_view() : std::string_view(key, keyLength);
    return RecordConverter(texts).member(keyText, document, 0);
}

correlation::Attribute parseRecordAttribute(const correlation::Correlation& core,
                                            std::size_t keyLength, const char* key,
                                            const char* json, RecordKind kind)
{
    // The temporary texts live until the full expression ends, which covers the whole parse.
    return parseRecordAttribute(CoreRecordTexts(core), keyLength, key, json, kind);
}

} // namespace technology::python::tracing::detail
