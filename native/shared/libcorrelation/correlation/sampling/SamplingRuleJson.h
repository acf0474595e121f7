#pragma once

#include <rapidjsonutil/RapidJson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace correlation::sampling::rulejson {

// Readers of the server's sampling rule texts. Every fault throws std::runtime_error with a
// text that names it: one bad rule invalidates the whole text.

/// The member of an object; throws when it is missing or the value is not an object.
const rapidjson::Value& member(const rapidjson::Value& object, const char* name);
/// The index of a comparison name ("Comparison::" may lead) in `names`; throws for others.
std::uint8_t comparison(const rapidjson::Value& object, const char* const* names,
                        std::size_t count);
bool booleanMember(const rapidjson::Value& object, const char* name);
std::string stringMember(const rapidjson::Value& object, const char* name);
/// A 32-bit integer member; an optional one that is missing or null is 0.
std::int32_t int32Member(const rapidjson::Value& object, const char* name, bool optional);
/// The optional "description": empty when missing or null.
std::string description(const rapidjson::Value& rule);
/// The array "rules" of the object `section` of a parsed rules text.
const rapidjson::Value& rules(const rapidjson::Document& document, const char* section);

/// Quotes and backslashes escaped, control bytes as \b \t \n \f \r, other bytes outside
/// 32..126 as a backslash and three octal digits.
std::string escaped(std::string_view text);

} // namespace correlation::sampling::rulejson
