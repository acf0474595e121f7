#include <util/http/CurlCheck.h>

#include <util/ThrowWithLocation.h>
#include <util/http/HostNotFoundException.h>

#include <string>

namespace util::http {

namespace {

std::string errorText(const char* what, const char* reason)
{
    std::string text(what);
    text += ": ";
    text += reason != nullptr ? reason : "";
    return text;
}

} // namespace

void check(const char* what, CURLcode code)
{
    if (code == CURLE_OK) [[likely]] {
        return;
    }
    std::string text = errorText(what, curl_easy_strerror(code));
    if (code == CURLE_COULDNT_RESOLVE_HOST) {
        throwWithLocation(HostNotFoundException(std::move(text)), __PRETTY_FUNCTION__, __FILE__,
                          __LINE__, 1);
    }
    throwWithLocation(BaseException(std::move(text)), __PRETTY_FUNCTION__, __FILE__, __LINE__, 1);
}

void throwMultiError(const char* what, CURLMcode code)
{
    throwWithLocation(BaseException(errorText(what, curl_multi_strerror(code))),
                      __PRETTY_FUNCTION__, __FILE__, __LINE__, 1);
}

} // namespace util::http
