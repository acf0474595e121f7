/*
 * Names the exception type with a literal, which outlives the exception object.
 */
#include <util/NotSupportedException.h>

namespace util {

const char* NotSupportedException::getName() const noexcept
{
    return "NotSupportedException";
}

} // namespace util
