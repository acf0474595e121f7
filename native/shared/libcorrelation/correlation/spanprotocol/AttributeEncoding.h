#pragma once

// Attributes as the trace protocol's AttributeKeyValue elements.

#include <correlation/CaptureValue.h>
#include <correlation/node/Attributes.h>

#include <util/HashableString.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace protostream::vostrelan::brev::proto::common::v1 {
class AttributeKeyValueEncoder;
}
namespace util {
class Log;
}

namespace correlation::span {

/// How deep attribute lists nest on the wire: a list at this depth or deeper is written as an
/// empty text instead.
inline constexpr int MAX_ATTRIBUTE_NESTING_DEPTH = 7;

/// Writes one attribute (at `depth`, 0 for the caller's own) into the element the caller
/// opened: type first, the values in their order, the key last on the wire. An invalid
/// attribute, a text that does not convert to UTF-8 or a list nested too deep is logged as a
/// warning and left out as far as it fails.
void encodeAttribute(
    protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder& encoder,
    const Attribute& attribute, util::Log& log, int depth = 0);

/// Logs, when the log takes warnings, "In <where>: Failed to serialize attribute [..]: Invalid
/// key or value".
void logInvalidAttribute(const char* where, const Attribute& attribute, util::Log& log);

/// Every valid attribute of the set into an element that `start` opens; an invalid one is
/// logged (logInvalidAttribute) and left out.
template <typename Attributes, typename Start>
void encodeAttributes(const Attributes& attributes, const char* where, Start&& start,
                      util::Log& log)
{
    for (const auto& [key, attribute] : attributes) {
        if (!attribute.isValid()) {
            logInvalidAttribute(where, attribute, log);
            continue;
        }
        auto element = start();
        encodeAttribute(element, attribute, log);
    }
}

/// The text in UTF-8: the bytes themselves for UTF-8 and ASCII CCSIDs, else converted into
/// storage. Nothing when the CCSID does not convert.
std::optional<std::string_view> utf8View(const util::HashableString& text, std::string& storage);

} // namespace correlation::span
