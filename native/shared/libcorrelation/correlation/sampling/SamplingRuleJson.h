#pragma once

#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJson.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace correlation::sampling::rulejson {

// Readers of the server's sampling rule texts. Every fault throws std::runtime_error with a
// text that names it: one bad rule invalidates the whole text.

/// The member of an object; throws when it is missing or the value is not an object.
const rapidjson::Value& member(const rapidjson::Value& object, const char* name);
/// The index of a comparison name ("Comparison::" may lead) in `names`; throws
/// rapidjsonutil::Error `unknownText` for others.
std::uint8_t comparison(const rapidjson::Value& object, const char* const* names, std::size_t count,
                        const char* unknownText);
bool booleanMember(const rapidjson::Value& object, const char* name);
std::string stringMember(const rapidjson::Value& object, const char* name);
/// A required 64-bit integer member.
std::int64_t int64Member(const rapidjson::Value& object, const char* name);
/// A 32-bit integer member; an optional one that is missing or null is 0.
std::int32_t int32Member(const rapidjson::Value& object, const char* name, bool optional);
/// The optional "description": empty when missing or null.
std::string description(const rapidjson::Value& rule);
/// The array "rules" of the object `section` of a parsed rules text.
const rapidjson::Value& rules(const rapidjson::Document& document, const char* section);

/// The rules of a rules text ({"<section>":{"rules":[...]}}), each read by `readRule` from
/// its object; the text of the first fault instead, so one bad rule voids the whole text.
template <typename Rule, typename ReadRule>
tl::expected<std::vector<Rule>, std::string> parseRules(std::string_view text, const char* section,
                                                        ReadRule&& readRule)
{
    try {
        rapidjson::Document document;
        rapidjsonutil::parseOrThrow(document, text);
        std::vector<Rule> result;
        for (const rapidjson::Value& object : rules(document, section).GetArray()) {
            result.push_back(readRule(object));
        }
        return result;
    } catch (const std::exception& e) {
        return tl::make_unexpected(std::string(e.what()));
    } catch (...) {
        return tl::make_unexpected(std::string("sampling rules: unknown error"));
    }
}

/// Throws rapidjsonutil::Error with the text (a name outside a parser's lists).
[[noreturn]] void throwUnknownName(const char* text);

/// The identity hash of a rule: each step replaces the state with the wyhash of the bytes
/// seeded with the state; numbers go in little-endian.
class RuleHasher {
public:
    void bytes(const void* data, std::size_t size) noexcept;
    /// The bytes, then their count as 8 bytes.
    void text(std::string_view value) noexcept;
    void number(std::uint64_t value) noexcept;
    void int32(std::int32_t value) noexcept;
    void byte(std::uint8_t value) noexcept { bytes(&value, 1); }
    std::uint64_t state() const noexcept { return m_state; }

private:
    std::uint64_t m_state = 0;
};

/// Quotes and backslashes escaped, control bytes as \b \t \n \f \r, other bytes outside
/// 32..126 as a backslash and three octal digits.
std::string escaped(std::string_view text);

} // namespace correlation::sampling::rulejson
