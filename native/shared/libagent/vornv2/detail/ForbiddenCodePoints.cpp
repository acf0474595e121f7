#include <vornv2/detail/ForbiddenCodePoints.h>

#include <algorithm>

namespace vornv2::detail {

bool isForbiddenCodePoint(char32_t codePoint) noexcept
{
    const CodePointRange* end = forbiddenCodePointRanges + forbiddenCodePointRangeCount;
    // The first range that does not end below the code point.
    const CodePointRange* range =
        std::lower_bound(forbiddenCodePointRanges, end, codePoint,
                         [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return range != end && range->first <= codePoint;
}

} // namespace vornv2::detail
