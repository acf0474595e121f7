#include <util/http/HttpException.h>

namespace util::http {

const char* HttpException::getName() const noexcept
{
    return "HttpException";
}

} // namespace util::http
