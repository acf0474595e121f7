#include <util/http/Curl.h>

#include <util/ThrowWithLocation.h>
#include <util/http/CurlCheck.h>

namespace util::http {

Curl::Curl() : m_handle(curl_easy_init())
{
    if (m_handle == nullptr) {
        UTIL_THROW(BaseException("curl_easy_init() failed"));
    }
    // Cleans the handle up also when the owner itself cannot be allocated.
    m_owner = std::shared_ptr<CURL>(m_handle, curl_easy_cleanup);
    check("curl_easy_setopt() failed", curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L));
}

} // namespace util::http
