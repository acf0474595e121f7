#include <instrumentation/core/VisibilityMask.h>

#include <util/NotImplementedException.h>

namespace instrumentation::core {

std::uint64_t VisibilityMask::fromLegacyVisibility(Visibility visibility)
{
    switch (visibility) {
    case Visibility::VISIBILITY_PUBLIC:
        return 0x002; // 1
    case Visibility::VISIBILITY_ALL:
        return 0x3FE; // 1 to 9
    case Visibility::VISIBILITY_DEFAULT:
        return 0x1BA; // 1, 3, 4, 5, 7, 8
    case Visibility::VISIBILITY_PROTECTED:
        return 0x1B2; // 1, 4, 5, 7, 8
    case Visibility::VISIBILITY_ASSEMBLY:
        return 0x0A2; // 1, 5, 7
    case Visibility::VISIBILITY_PRIVATE:
        return 0x3FA; // 1, 3 to 9
    default:
        break;
    }
    UTIL_THROW(util::NotImplementedException("Not implemented"));
}

} // namespace instrumentation::core
