#pragma once

#include <util/HashableString.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace correlation {

/// Which tags outgoing calls of a path carry: the agent's own, both, or W3C trace context only.
enum class TaggingMode : std::uint8_t { ZQ_ONLY = 0, ZQ_AND_TC = 1, TC_ONLY = 2 };

/// An incoming tag handed to a path start, read there into the path's link by the tag readers
/// (the agent's text tag, or its binary tag, with the W3C texts of the same request). The bytes
/// belong to the caller and are valid during the start only.
struct IncomingTag {
    std::string_view data;
    /// When the tag yields no link, the path starts as a new root path instead of not at all.
    bool allowNewRoot = false;
    std::string_view traceParent{};
    std::string_view traceState{};
};

/// What the caller may add to a path start. A sub-path keeps a copy without the tags.
struct OptionalPathData {
    /// Parameter bits (5): 15 while node aggregation is on.
    std::uint8_t parameterBits = 0;
    /// 0: none.
    std::uint32_t threadId = 0;
    util::HashableString threadName;
    TaggingMode taggingMode = TaggingMode::ZQ_ONLY;
    /// Unset: the path follows the configuration.
    std::optional<bool> subPathSampling;
    std::optional<IncomingTag> textTag;
    std::optional<IncomingTag> blobTag;

    bool hasTag() const noexcept { return textTag.has_value() || blobTag.has_value(); }
};

} // namespace correlation
