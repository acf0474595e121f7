// Reading the typed maps of a runtime configuration document.

#include <rapidjsonutil/Extractor.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <zq/boolean.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace util {

namespace {

std::string_view textOf(const rapidjson::Value& value)
{
    return {value.GetString(), value.GetStringLength()};
}

std::optional<bool> toBoolean(const rapidjson::Value& value)
{
    if (value.IsBool()) {
        return value.GetBool();
    }
    if (value.IsString()) {
        const int parsed = zq_parseBoolean(value.GetString(), value.GetStringLength());
        if (parsed != ZQ_BOOL_INVALID) {
            return parsed == ZQ_BOOL_TRUE;
        }
    }
    return std::nullopt;
}

// A 32-bit integer, or the whole text of an optional "-" and decimal digits within range.
std::optional<int> toInteger(const rapidjson::Value& value)
{
    if (value.IsInt()) {
        return value.GetInt();
    }
    if (value.IsString()) {
        const std::string_view text = textOf(value);
        const std::size_t digits = !text.empty() && text.front() == '-' ? 1 : 0;
        if (text.size() == digits || text[digits] < '0' || text[digits] > '9') {
            return std::nullopt;
        }
        int result = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
        if (error == std::errc() && end == text.data() + text.size()) {
            return result;
        }
    }
    return std::nullopt;
}

std::optional<std::string> toText(const rapidjson::Value& value)
{
    if (value.IsString()) {
        return std::string(textOf(value));
    }
    return std::nullopt;
}

// A text shown in a report line: a name or value of megabytes is cut, with its size named.
constexpr std::size_t MAX_SHOWN_BYTES = 200;

std::string shown(std::string text)
{
    if (text.size() > MAX_SHOWN_BYTES) {
        const std::size_t size = text.size();
        text.resize(MAX_SHOWN_BYTES);
        text += "... (" + std::to_string(size) + " bytes)";
    }
    return text;
}

std::string compactJson(const rapidjson::Value& value)
{
    try {
        return shown(rapidjsonutil::Extractor(value).toJsonString());
    } catch (const rapidjsonutil::Error&) {
        return "?"; // only values a parser never makes (NaN) cannot be written
    }
}

// Reads one section into the map; members whose value does not convert are reported.
template <typename T, typename Convert>
void loadSection(const rapidjson::Value& root, const char* section,
                 std::unordered_map<std::string, T>& out, Convert convert, Log* log)
{
    const auto found = root.FindMember(section);
    if (found == root.MemberEnd()) {
        return;
    }
    if (!found->value.IsObject()) {
        if (Log::isLoggable(log, Log::LEVEL_INFO)) {
            Log::logPrintf(log, Log::LEVEL_INFO, "%s is not a JSON object, ignored", section);
        }
        return;
    }
    for (const auto& member : found->value.GetObject()) {
        std::optional<T> converted = convert(member.value);
        const std::string name(textOf(member.name));
        if (converted) {
            out[name] = std::move(*converted);
        } else if (Log::isLoggable(log, Log::LEVEL_INFO)) {
            Log::logPrintf(log, Log::LEVEL_INFO, "'%s': %s parse error in %s", shown(name).c_str(),
                           compactJson(member.value).c_str(), section);
        }
    }
}

} // namespace

RuntimeConfig::PropertyValues RuntimeConfig::loadOptionMaps(const rapidjson::Value& root, Log* log)
{
    PropertyValues values;
    if (!root.IsObject()) {
        if (Log::isLoggable(log, Log::LEVEL_INFO)) {
            Log::logPrintf(log, Log::LEVEL_INFO,
                           "runtime configuration is not a JSON object, ignored");
        }
        return values;
    }
    loadSection(root, "booleanMap", values.booleanMap, toBoolean, log);
    loadSection(root, "longMap", values.longMap, toInteger, log);
    loadSection(root, "stringMap", values.stringMap, toText, log);
    return values;
}

} // namespace util
