#pragma once

// Attributes as the trace protocol's AttributeKeyValue elements.

#include <correlation/CaptureValue.h>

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

/// Writes one attribute into the element the caller opened: a single value, or (asArray) an
/// array of the first value's type. An invalid attribute, or a text that does not convert to
/// UTF-8, is logged as a warning and left out as far as it fails.
void encodeAttribute(
    protostream::vostrelan::brev::proto::common::v1::AttributeKeyValueEncoder& encoder,
    const util::HashableString& key, const CaptureValue* values, std::size_t count, util::Log& log,
    bool asArray = false);

/// The text in UTF-8: the bytes themselves for UTF-8 and ASCII CCSIDs, else converted into
/// storage. Nothing when the CCSID does not convert.
std::optional<std::string_view> utf8View(const util::HashableString& text, std::string& storage);

} // namespace correlation::span
