#pragma once

#include <util/http/HttpRequest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace util::http {

/// The outcome of one transfer of a request. The constructor performs the transfer in steps
/// of at most 100 ms, so that another thread can end it through the stop flag.
///
/// Throws BaseException "HttpResponse: Stopped HTTP transfer" when stopped,
/// HostNotFoundException "HttpResponse: <reason>" when the host name does not resolve, and
/// BaseException "HttpResponse: <reason>" for any other failed transfer (also a time-out). The
/// request stays usable afterwards.
class HttpResponse {
public:
    HttpResponse(const std::atomic_bool& stop, HttpRequest& request);

    /// 0 when no response line arrived.
    std::int64_t getResponseCode() const noexcept { return m_responseCode; }
    const char* getBodyData() const noexcept;
    std::size_t getBodySize() const noexcept;
    /// Empty when the server sent none.
    std::string getContentType() const { return m_contentType; }

private:
    class Impl;
    std::shared_ptr<Impl> m_impl;
    std::int64_t m_responseCode = 0;
    std::string m_contentType;
};

} // namespace util::http
