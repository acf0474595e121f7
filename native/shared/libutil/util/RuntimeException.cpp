#include <util/RuntimeException.h>

namespace util {

const char* RuntimeException::getName() const noexcept
{
    return "RuntimeException";
}

} // namespace util
