#include <util/AssertionErrorException.h>

namespace util {

const char* AssertionErrorException::getName() const noexcept
{
    return "AssertionErrorException";
}

} // namespace util
