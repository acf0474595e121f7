#include <util/http/Curl.h>

#include <util/ThrowWithLocation.h>
#include <util/http/ConnectionGuard.h>
#include <util/http/CurlCheck.h>

#include <sys/socket.h>

namespace util::http {

namespace {

// Every socket of the handle is made here: it must not leak into a child the monitored process
// forks, and an installed guard sees its address first.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address)
{
    ConnectionGuard* guard = getConnectionGuard();
    if (guard != nullptr && !guard->allowsAddress(&address->addr, address->addrlen)) {
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

Curl::Curl() : m_handle(curl_easy_init())
{
    if (m_handle == nullptr) {
        UTIL_THROW(BaseException("curl_easy_init() failed"));
    }
    // Cleans the handle up also when the owner itself cannot be allocated.
    m_owner = std::shared_ptr<CURL>(m_handle, curl_easy_cleanup);
    check("curl_easy_setopt() failed", curl_easy_setopt(m_handle, CURLOPT_NOSIGNAL, 1L));
    check("curl_easy_setopt() failed",
          curl_easy_setopt(m_handle, CURLOPT_OPENSOCKETFUNCTION, &openSocket));
}

} // namespace util::http
