/*
 * Supplies the name this exception type reports for itself.
 */
#include <util/NotImplementedException.h>

namespace util {

const char* NotImplementedException::getName() const noexcept
{
    return "NotImplementedException";
}

} // namespace util
