#include <util/CAresException.h>

namespace util {

const char* CAresException::getName() const noexcept
{
    return "CAresException";
}

} // namespace util
