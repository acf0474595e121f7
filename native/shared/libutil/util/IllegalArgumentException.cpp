#include <util/IllegalArgumentException.h>

namespace util {

const char* IllegalArgumentException::getName() const noexcept
{
    return "IllegalArgumentException";
}

} // namespace util
