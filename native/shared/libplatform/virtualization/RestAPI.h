#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace virtualization {

struct RestResult {
    std::int64_t status = 0;
    std::string body;
    /// Empty when the response had no Content-Type header.
    std::string contentType;
};

/// The blocking HTTP request of the platform detectors.
class RestAPI {
public:
    virtual ~RestAPI() = default;

    /// Performs one request. headerCount 0 keeps the header lines of the previous request on
    /// the same object; otherwise the non-empty given lines replace them. An HTTP error status
    /// is a result, not an exception. Throws util::BaseException "HttpResponse: Stopped HTTP
    /// transfer" once the abort flag is seen set (it is read at least every 100 ms),
    /// util::http::HostNotFoundException when the host does not resolve, util::BaseException
    /// "HttpResponse: <reason>" for any other failure (time-out, oversize body, refused
    /// connection).
    virtual RestResult request(const std::atomic_bool& abort, const std::string* headers,
                               std::size_t headerCount, const std::string& url) = 0;

protected:
    RestAPI() = default;
    RestAPI(const RestAPI&) = default;
    RestAPI& operator=(const RestAPI&) = default;
};

using RestErrorHandler = std::function<void(const RestResult&)>;

/// The body of the request's response. A status other than 200 goes to the error handler (and
/// the body is still returned when the handler returns and the content type is accepted). With
/// a non-empty accepted list the content type must contain one of its entries (an empty entry
/// accepts anything, also a missing content type); otherwise the handler is called and the
/// result is empty. Transport exceptions pass through.
std::string getResponseBody(const std::atomic_bool& abort, RestAPI& api, const std::string* headers,
                            std::size_t headerCount, const std::string& url,
                            const std::vector<std::string>& acceptedContentTypes,
                            const RestErrorHandler& errorHandler);

} // namespace virtualization
