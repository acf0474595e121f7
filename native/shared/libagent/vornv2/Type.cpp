/*
 * Maps each Type to its name for the formatter, and a value outside the enumerators to a null
 * pointer.
 */
#include <vornv2/Type.h>

const char* util::EnumNames<vornv2::Type>::shortName(vornv2::Type value) noexcept
{
    switch (value) {
    case vornv2::Type::countDelta:
        return "countDelta";
    case vornv2::Type::countAbsolute:
        return "countAbsolute";
    case vornv2::Type::gauge:
        return "gauge";
    case vornv2::Type::gaugeCalculateRate:
        return "gaugeCalculateRate";
    default:
        return nullptr;
    }
}
