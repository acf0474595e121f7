#include <util/http/HostNotFoundException.h>

namespace util::http {

const char* HostNotFoundException::getName() const noexcept
{
    return "HostNotFoundException";
}

} // namespace util::http
