/*
 * Gives this exception type its fixed name as a string literal.
 */
#include <util/InjectedFaultException.h>

namespace util {

const char* InjectedFaultException::getName() const noexcept
{
    return "InjectedFaultException";
}

} // namespace util
