#include <util/RecursionException.h>

namespace util {

const char* RecursionException::getName() const noexcept
{
    return "RecursionException";
}

} // namespace util
