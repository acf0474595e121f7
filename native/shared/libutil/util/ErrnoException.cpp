#include <util/ErrnoException.h>

namespace util {

const char* ErrnoException::getName() const noexcept
{
    return "ErrnoException";
}

} // namespace util
