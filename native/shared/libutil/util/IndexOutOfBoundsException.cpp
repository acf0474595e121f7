/*
 * Gives this exception type its fixed name as a string literal.
 */
#include <util/IndexOutOfBoundsException.h>

namespace util {

const char* IndexOutOfBoundsException::getName() const noexcept
{
    return "IndexOutOfBoundsException";
}

} // namespace util
