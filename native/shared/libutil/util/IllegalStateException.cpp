#include <util/IllegalStateException.h>

namespace util {

const char* IllegalStateException::getName() const noexcept
{
    return "IllegalStateException";
}

} // namespace util
