#pragma once

#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/RapidJson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rapidjsonutil {

/// Typed reading of one value of a parsed document that fails loudly: a read of the wrong
/// type throws Error naming the type found and the value's path in the document. Small and
/// copyable; the document must outlive it. Extractors of values below the same root share
/// it, which is what makes the path computable.
class Extractor {
public:
    explicit Extractor(const rapidjson::Value& root) noexcept : m_root(&root), m_value(&root) {}
    Extractor(const rapidjson::Value& root, const rapidjson::Value& value) noexcept
        : m_root(&root), m_value(&value)
    {
    }

    /// An extractor of another value below the same root.
    Extractor withValue(const rapidjson::Value& value) const noexcept
    {
        return Extractor(*m_root, value);
    }

    const rapidjson::Value* value() const noexcept { return m_value; }
    const rapidjson::Value* root() const noexcept { return m_root; }

    bool isNull() const noexcept { return m_value->IsNull(); }
    bool isObject() const noexcept { return m_value->IsObject(); }
    bool isArray() const noexcept { return m_value->IsArray(); }
    bool isString() const noexcept { return m_value->IsString(); }
    bool isNumber() const noexcept { return m_value->IsNumber(); }

    /// "/" and the member names and element indices from the root down, such as "/a/1"; the
    /// root's path is "/". Walks the document, so only error texts ask for it.
    std::string path() const;

    /// The first member of that name (same length, same bytes), or nothing; throws when the
    /// value is not an object.
    std::optional<Extractor> find(std::string_view name) const;
    /// The member; throws when it is missing or the value is not an object.
    Extractor get(std::string_view name) const;

    /// The string as stored, embedded NUL bytes included.
    std::string_view getStringView() const;
    std::string getString() const;

    // Lenient forms: the default when the value is not a string.
    std::string_view getStringViewOr(std::string_view defaultValue) const noexcept;
    std::string_view getStringViewOrEmpty() const noexcept { return getStringViewOr({}); }
    std::string getStringOr(std::string_view defaultValue) const;
    std::string getStringOrEmpty() const { return getStringOr({}); }

    bool getBool() const;
    /// Only values that RapidJSON marks as representable in the type; doubles throw.
    std::int64_t getInt64() const;
    int getInt() const;

    rapidjson::Value::ConstArray getArray() const;
    rapidjson::Value::ConstObject getObject() const;

    /// Any number as int64: unsigned values above the int64 range keep their 64 bits, doubles
    /// are truncated toward zero and clamped to the range. Not a number gives the default.
    std::int64_t getInt64Or(std::int64_t defaultValue) const noexcept;
    std::int64_t getInt64OrZero() const noexcept { return getInt64Or(0); }
    /// Any number as uint64: integers keep their 64 bits, doubles are truncated toward zero
    /// and clamped to the range. Not a number gives the default.
    std::uint64_t getUint64Or(std::uint64_t defaultValue) const noexcept;
    std::uint64_t getUint64OrZero() const noexcept { return getUint64Or(0); }

    /// The value as compact JSON.
    std::string toJsonString() const;

private:
    [[noreturn]] void throwTypeMismatch(const char* expected) const;

    const rapidjson::Value* m_root;
    const rapidjson::Value* m_value;
};

/// out = the extractor's string value; throws like Extractor::getStringView.
void copyString(const Extractor& extractor, std::string& out);

// Lenient member reads of an object value, without paths; they never throw, and a value that
// is not an object has no members.

/// True, and out = the member's string, when the member exists and is a string; out is left
/// alone otherwise.
bool tryGetString(const rapidjson::Value& object, std::string_view name, std::string& out);
/// The member's string, or the empty string.
std::string getString(const rapidjson::Value& object, std::string_view name);
/// The member's value when it is true or false, else the default.
bool getBool(const rapidjson::Value& object, bool defaultValue, std::string_view name);
/// The member's string, or the default.
std::string getStringOr(const rapidjson::Value& object, std::string_view defaultValue,
                        std::string_view name);
/// (true, the member's value) when it is true or false, else (false, false).
std::pair<bool, bool> getOptionalBool(const rapidjson::Value& object, std::string_view name);
/// A number member cut to its low 32 bits, as getNumber64 reads it; anything else gives the
/// default.
std::int32_t getNumber(const rapidjson::Value& object, std::int32_t defaultValue,
                       std::string_view name);
/// The member's number as Extractor::getInt64Or reads it (integers keep their 64 bits, doubles
/// are truncated toward zero), else the default.
std::int64_t getNumber64(const rapidjson::Value& object, std::int64_t defaultValue,
                         std::string_view name);
/// The string elements of an array member in order, others skipped; empty for anything else.
std::vector<std::string> getStringArray(const rapidjson::Value& object, std::string_view name);
/// Each member of an object member by name: its string, or the empty string for other values;
/// a name written twice keeps the later value. Empty for anything but an object.
std::map<std::string, std::string> getStringMap(const rapidjson::Value& object,
                                                std::string_view name);

} // namespace rapidjsonutil
