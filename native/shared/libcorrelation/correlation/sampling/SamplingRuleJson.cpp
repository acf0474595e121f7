/*
 * Reads typed members out of parsed sampling rules, feeds rule fields into a hash, and escapes and
 * logs rule texts. The readers build on member, which throws when the name is absent, except
 * int32Member and description, which look the name up themselves because they accept an absent or
 * null value. Wrong types end in a std::runtime_error, while an unknown comparison name ends in a
 * rapidjsonutil::Error, so a caller that handles bad rules has to expect both.
 */
#include <correlation/sampling/SamplingRuleJson.h>
#include <correlation/sampling/SamplingRuleSet.h>

#include <correlation/sampling/SamplingKey.h>

#include <basics/hash/MurmurHash.h>
#include <basics/hash/Wyhash.h>
#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/RapidJSONErrorCategory.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <iterator>
#include <stdexcept>

namespace correlation::sampling::rulejson {

const rapidjson::Value& member(const rapidjson::Value& object, const char* name)
{
    // Tested first because RapidJSON's FindMember requires an object.
    if (!object.IsObject()) {
        throw std::runtime_error(fmt::format("sampling rules: no object around \"{}\"", name));
    }
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd()) {
        throw std::runtime_error(fmt::format("sampling rules: cannot find \"{}\"", name));
    }
    return it->value;
}

// Returns the index of the name within names, so the order of that array defines the resulting
// value. The prefix is optional: "Comparison::X" and "X" give the same index. Matching is
// case-sensitive, and count must not exceed 256 for the index to fit the return type.
std::uint8_t comparison(const rapidjson::Value& object, const char* const* names, std::size_t count,
                        const char* unknownText)
{
    const std::string text = stringMember(object, "comparison");
    std::string_view name = text;
    if (name.starts_with("Comparison::")) {
        name.remove_prefix(std::string_view("Comparison::").size());
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (name == names[i]) {
            return static_cast<std::uint8_t>(i);
        }
    }
    throwUnknownName(unknownText);
}

void throwUnknownName(const char* text)
{
    throw rapidjsonutil::Error(text,
                               rapidjsonutil::makeErrorCode(rapidjson::kParseErrorTermination));
}

std::int64_t int64Member(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value& value = member(object, name);
    if (!value.IsInt64()) {
        throw std::runtime_error(fmt::format("sampling rules: \"{}\" is no 64-bit integer", name));
    }
    return value.GetInt64();
}

void RuleHasher::bytes(const void* data, std::size_t size) noexcept
{
    basics::hash::wyhashUpdate(m_state, data, size);
}

// The length follows the characters so that neighbouring texts cannot run together: "ab", "c"
// feeds ab 2 c 1, while "a", "bc" feeds a 1 bc 2. Without it both would feed the same characters.
void RuleHasher::text(std::string_view value) noexcept
{
    bytes(value.data(), value.size());
    number(value.size());
}

void RuleHasher::number(std::uint64_t value) noexcept
{
    // Little-endian on the only platform, so the bytes are the value's own.
    bytes(&value, sizeof value);
}

// Feeds four bytes where number feeds eight, so swapping one for the other changes the hash of a
// rule.
void RuleHasher::int32(std::int32_t value) noexcept
{
    bytes(&value, sizeof value);
}

bool booleanMember(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value& value = member(object, name);
    if (!value.IsBool()) {
        throw std::runtime_error(fmt::format("sampling rules: \"{}\" is no boolean", name));
    }
    return value.GetBool();
}

std::string stringMember(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value& value = member(object, name);
    if (!value.IsString()) {
        throw std::runtime_error(fmt::format("sampling rules: \"{}\" is no string", name));
    }
    // The explicit length keeps any zero characters inside the string, where a plain C string copy
    // would stop.
    return std::string(value.GetString(), value.GetStringLength());
}

// An absent member and a null one count alike: 0 when optional, an error otherwise. A value that
// is present must still fit, optional or not: 3000000000 and 1.5 both throw.
std::int32_t int32Member(const rapidjson::Value& object, const char* name, bool optional)
{
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || it->value.IsNull()) {
        if (optional) {
            return 0;
        }
        throw std::runtime_error(fmt::format("sampling rules: cannot find \"{}\"", name));
    }
    if (!it->value.IsInt()) {
        throw std::runtime_error(fmt::format("sampling rules: \"{}\" is no 32-bit integer", name));
    }
    return it->value.GetInt();
}

std::string description(const rapidjson::Value& rule)
{
    const auto it = rule.FindMember("description");
    if (it == rule.MemberEnd() || it->value.IsNull()) {
        return {};
    }
    if (!it->value.IsString()) {
        throw std::runtime_error("sampling rules: \"description\" is no string");
    }
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// The returned reference points into document, which must outlive its use. An empty array is
// accepted here.
const rapidjson::Value& rules(const rapidjson::Document& document, const char* section)
{
    const rapidjson::Value& list = member(member(document, section), "rules");
    if (!list.IsArray()) {
        throw std::runtime_error("sampling rules: \"rules\" is no array");
    }
    return list;
}

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Without the cast, bytes from 128 up would be negative where char is signed and would not
        // format as three octal digits.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (b < 32 || b > 126) {
                // Three digits keep a following digit apart: byte 1 before the character 2 becomes
                // \0012. Text beyond ASCII is escaped byte by byte, so the UTF-8 pair C3 A9
                // becomes \303\251.
                fmt::format_to(std::back_inserter(out), "\\{:03o}", b);
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace correlation::sampling::rulejson

namespace correlation::sampling {

std::uint64_t rulesTextHash(std::string_view text) noexcept
{
    // The seed is part of the result, so hashes are comparable only while it stays the same.
    return basics::hash::murmurHash64A(text.data(), text.size(), 0xe17a1465);
}

// Writes at most one line per rule: a warning when part of the rule will be ignored, otherwise the
// rule itself at info.
void logSamplingRule(util::Log& log, const char* prefix, std::int32_t factor, std::int32_t behavior,
                     bool fixedAgentSampling, const std::string& ruleText)
{
    const char* message = nullptr;
    // The first matching case wins. With fixedAgentSampling on, a fixed rule of factor -5 gets the
    // second message, not the third. A non-fixed rule of factor -10000 gets none and is logged at
    // info.
    if (fixedAgentSampling && factor >= 0 && behavior != SamplingKey::FIXED_BEHAVIOR) {
        message = "Rule isn't fixed configured even FixedAgentSampling is enabled, rule factor "
                  "will be ignored";
    } else if (fixedAgentSampling && factor < 0 && factor != SamplingKey::IGNORE_FACTOR) {
        message = "Rule has a negative factor configured even FixedAgentSampling is enabled, "
                  "rule factor will be ignored";
    } else if (behavior == SamplingKey::FIXED_BEHAVIOR && factor < 0) {
        message = "Fixed Rule has negative factor, rule factor will be ignored";
    }
    if (message != nullptr) {
        // When warnings are disabled the rule is not logged at all, as the info branch belongs to
        // rules without a message.
        if (util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_WARNING, "{} {}: {}", prefix, message,
                                    ruleText);
        }
    } else if (util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&log, util::Log::LEVEL_INFO, "{} Rule: {}", prefix, ruleText);
    }
}

} // namespace correlation::sampling
