#include <rapidjsonutil/Extractor.h>

#include <rapidjsonutil/RapidJSONErrorCategory.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace rapidjsonutil {

namespace {

// Depth-first search for the value's address, collecting the segments on the way down.
bool findPath(const rapidjson::Value& node, const rapidjson::Value* target,
              std::vector<std::string>& segments)
{
    if (&node == target) {
        return true;
    }
    if (node.IsObject()) {
        for (const auto& member : node.GetObject()) {
            segments.emplace_back(member.name.GetString(), member.name.GetStringLength());
            if (findPath(member.value, target, segments)) {
                return true;
            }
            segments.pop_back();
        }
    } else if (node.IsArray()) {
        std::size_t index = 0;
        for (const auto& element : node.GetArray()) {
            segments.push_back(std::to_string(index++));
            if (findPath(element, target, segments)) {
                return true;
            }
            segments.pop_back();
        }
    }
    return false;
}

const rapidjson::Value* findMember(const rapidjson::Value& object, std::string_view name) noexcept
{
    for (const auto& member : object.GetObject()) {
        if (member.name.GetStringLength() == name.size() &&
            (name.empty() || std::memcmp(member.name.GetString(), name.data(), name.size()) == 0)) {
            return &member.value;
        }
    }
    return nullptr;
}

// 2^63 and 2^64 as doubles: exact, unlike the integer limits converted to double.
constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

std::int64_t lenientInt64(const rapidjson::Value& value, std::int64_t defaultValue) noexcept
{
    if (!value.IsNumber()) {
        return defaultValue;
    }
    if (value.IsInt64()) {
        return value.GetInt64();
    }
    if (value.IsUint64()) {
        return static_cast<std::int64_t>(value.GetUint64());
    }
    const double d = value.GetDouble();
    if (std::isnan(d)) {
        return 0;
    }
    if (d >= TWO_POW_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (d < -TWO_POW_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(d);
}

std::uint64_t lenientUint64(const rapidjson::Value& value, std::uint64_t defaultValue) noexcept
{
    if (!value.IsNumber()) {
        return defaultValue;
    }
    if (value.IsUint64()) {
        return value.GetUint64();
    }
    if (value.IsInt64()) {
        return static_cast<std::uint64_t>(value.GetInt64());
    }
    const double d = value.GetDouble();
    if (std::isnan(d) || d <= 0.0) {
        return 0;
    }
    if (d >= TWO_POW_64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(d);
}

Error extractorError(const std::string& text)
{
    return Error(text, makeErrorCode(rapidjson::kParseErrorUnspecificSyntaxError));
}

} // namespace

std::string Extractor::path() const
{
    std::vector<std::string> segments;
    findPath(*m_root, m_value, segments);
    return fmt::format("/{}", fmt::join(segments, "/"));
}

std::string_view Extractor::getStringView() const
{
    if (!m_value->IsString()) {
        throwTypeMismatch("std::string");
    }
    return std::string_view(m_value->GetString(), m_value->GetStringLength());
}

std::string Extractor::getString() const
{
    return std::string(getStringView());
}

std::optional<Extractor> Extractor::find(std::string_view name) const
{
    if (!m_value->IsObject()) {
        throw extractorError(fmt::format("rapidjsonutil::Extractor: can only index '{}' when the "
                                         "JSON type is an object, but type is {}. Path: {}",
                                         name, static_cast<int>(m_value->GetType()), path()));
    }
    if (const rapidjson::Value* member = findMember(*m_value, name)) {
        return withValue(*member);
    }
    return std::nullopt;
}

Extractor Extractor::get(std::string_view name) const
{
    if (auto member = find(name)) {
        return *member;
    }
    throw extractorError(
        fmt::format("rapidjsonutil::Extractor: cannot find \"{}\". Path: {}", name, path()));
}

std::string_view Extractor::getStringViewOr(std::string_view defaultValue) const noexcept
{
    if (!m_value->IsString()) {
        return defaultValue;
    }
    return std::string_view(m_value->GetString(), m_value->GetStringLength());
}

std::string Extractor::getStringOr(std::string_view defaultValue) const
{
    return std::string(getStringViewOr(defaultValue));
}

bool Extractor::getBool() const
{
    if (!m_value->IsBool()) {
        throwTypeMismatch("bool");
    }
    return m_value->GetBool();
}

std::int64_t Extractor::getInt64() const
{
    if (!m_value->IsInt64()) {
        throwTypeMismatch("int64_t");
    }
    return m_value->GetInt64();
}

int Extractor::getInt() const
{
    if (!m_value->IsInt()) {
        throwTypeMismatch("int");
    }
    return m_value->GetInt();
}

rapidjson::Value::ConstObject Extractor::getObject() const
{
    if (!m_value->IsObject()) {
        throwTypeMismatch("object");
    }
    return m_value->GetObject();
}

std::int64_t Extractor::getInt64Or(std::int64_t defaultValue) const noexcept
{
    return lenientInt64(*m_value, defaultValue);
}

std::uint64_t Extractor::getUint64Or(std::uint64_t defaultValue) const noexcept
{
    return lenientUint64(*m_value, defaultValue);
}

std::string Extractor::toJsonString() const
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // A value the writer refuses (a NaN or infinite double) leaves an unfinished text behind.
    if (!m_value->Accept(writer) || buffer.GetString() == nullptr) {
        throw extractorError(
            fmt::format("rapidjsonutil::Extractor: cannot stringify, got nullptr for {}. Path: {}",
                        static_cast<int>(m_value->GetType()), path()));
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

rapidjson::Value::ConstArray Extractor::getArray() const
{
    if (!m_value->IsArray()) {
        throwTypeMismatch("array");
    }
    return m_value->GetArray();
}

void Extractor::throwTypeMismatch(const char* expected) const
{
    throw extractorError(
        fmt::format("rapidjsonutil::Extractor: cannot extract {} when type is {}. Path: {}",
                    expected, static_cast<int>(m_value->GetType()), path()));
}

void copyString(const Extractor& extractor, std::string& out)
{
    out.assign(extractor.getStringView());
}

bool tryGetString(const rapidjson::Value& object, std::string_view name, std::string& out)
{
    if (!object.IsObject()) {
        return false;
    }
    const rapidjson::Value* member = findMember(object, name);
    if (member == nullptr || !member->IsString()) {
        return false;
    }
    out.assign(member->GetString(), member->GetStringLength());
    return true;
}

std::string getString(const rapidjson::Value& object, std::string_view name)
{
    std::string out;
    tryGetString(object, name, out);
    return out;
}

bool getBool(const rapidjson::Value& object, bool defaultValue, std::string_view name)
{
    const rapidjson::Value* member = object.IsObject() ? findMember(object, name) : nullptr;
    return member != nullptr && member->IsBool() ? member->GetBool() : defaultValue;
}

std::string getStringOr(const rapidjson::Value& object, std::string_view defaultValue,
                        std::string_view name)
{
    std::string out;
    if (!tryGetString(object, name, out)) {
        out.assign(defaultValue);
    }
    return out;
}

std::pair<bool, bool> getOptionalBool(const rapidjson::Value& object, std::string_view name)
{
    const rapidjson::Value* member = object.IsObject() ? findMember(object, name) : nullptr;
    if (member == nullptr || !member->IsBool()) {
        return {false, false};
    }
    return {true, member->GetBool()};
}

std::int32_t getNumber(const rapidjson::Value& object, std::int32_t defaultValue,
                       std::string_view name)
{
    const rapidjson::Value* member = object.IsObject() ? findMember(object, name) : nullptr;
    if (member == nullptr || !member->IsNumber()) {
        return defaultValue;
    }
    // The low 32 bits (modular since C++20).
    return static_cast<std::int32_t>(lenientInt64(*member, 0));
}

std::int64_t getNumber64(const rapidjson::Value& object, std::int64_t defaultValue,
                         std::string_view name)
{
    const rapidjson::Value* member = object.IsObject() ? findMember(object, name) : nullptr;
    return member != nullptr ? lenientInt64(*member, defaultValue) : defaultValue;
}

std::vector<std::string> getStringArray(const rapidjson::Value& object, std::string_view name)
{
    std::vector<std::string> out;
    const rapidjson::Value* member = object.IsObject() ? findMember(object, name) : nullptr;
    if (member == nullptr || !member->IsArray()) {
        return out;
    }
    for (const auto& element : member->GetArray()) {
        if (element.IsString()) {
            out.emplace_back(element.GetString(), element.GetStringLength());
        }
    }
    return out;
}

std::map<std::string, std::string> getStringMap(const rapidjson::Value& object,
                                                std::string_view name)
{
    std::map<std::string, std::string> out;
    const rapidjson::Value* member = object.IsObject() ? findMember(object, name) : nullptr;
    if (member == nullptr || !member->IsObject()) {
        return out;
    }
    for (const auto& entry : member->GetObject()) {
        out.insert_or_assign(std::string(entry.name.GetString(), entry.name.GetStringLength()),
                             entry.value.IsString() ? std::string(entry.value.GetString(),
                                                                  entry.value.GetStringLength())
                                                    : std::string());
    }
    return out;
}

} // namespace rapidjsonutil
