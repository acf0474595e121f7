#pragma once

#include <cstdint>

namespace instrumentation::core {

/// The visibility of a method as older rules name it (numbered as the server's messages do).
enum class Visibility : std::uint32_t {
    VISIBILITY_PUBLIC = 1,
    VISIBILITY_ALL = 2,
    VISIBILITY_DEFAULT = 3,
    VISIBILITY_PROTECTED = 4,
    VISIBILITY_ASSEMBLY = 5,
    VISIBILITY_PRIVATE = 6,
    VISIBILITY_FAM_OR_ASSEM = 7,
    VISIBILITY_FAM_AND_ASSEM = 8,
    VISIBILITY_COMPILER_CONTROLLED = 9,
};

/// Visibility sets in which bit n stands for the visibility numbered n.
class VisibilityMask {
public:
    /// The visibility together with the visibilities it includes. The three .NET-only
    /// combinations (and anything unnumbered) have no mask: util::NotImplementedException.
    static std::uint64_t fromLegacyVisibility(Visibility visibility);
};

} // namespace instrumentation::core
