#include <virtualization/AccessToken.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/detail/DetectionLog.h>

#include <util/BaseException.h>
#include <util/DebugLog.h>
#include <util/ThrowWithLocation.h>
#include <util/http/HttpException.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace virtualization {

// The token goes into a header line: a line break or other control byte in it would add
// header lines of the service's choosing.
bool AccessToken::isHeaderSafe(std::string_view token)
{
    return std::all_of(token.begin(), token.end(),
                       [](char c) { return c > 0x20 && c < 0x7f; });
}

AccessToken::AccessToken(Clock clock) : m_clock(std::move(clock)) {}

AccessToken::~AccessToken() = default;

std::string AccessToken::requestToken(const std::atomic_bool& abort,
                                      const util::DebugLog* debugLog, int ttlSeconds) const
{
    try {
        // "Expect:" switches off libcurl's expect-continue handshake for the PUT.
        const std::string headers[] = {
            "Expect:", fmt::format("X-aws-ec2-metadata-token-ttl-seconds: {}", ttlSeconds)};
        RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::PUT, REQUEST_TIMEOUT_MS);
        const std::string url = PlatformEndpoints::current().ec2InstanceMetadata + "/latest/api/token";
        std::string token =
            getResponseBody(abort, request, headers, 2, url, {}, [&url](const RestResult& r) {
                // A refusal's body is the service's explanation, never a token.
                UTIL_THROW(util::http::HttpException(
                    fmt::format("EC2 metadata API: {} HTTP Result: {} Content-Type: {}\n{}", url,
                                r.status, r.contentType, r.body)));
            });
        if (!isHeaderSafe(token)) {
            // Its text is not shown: it may still be a credential.
            UTIL_THROW(util::http::HttpException(
                fmt::format("EC2 metadata API: {} answered a token of {} bytes that is not a "
                            "header value",
                            url, token.size())));
        }
        return token;
    } catch (const std::exception& e) {
        virtualization::detail::debug(debugLog, "Unable to get authorization token. Error: {}",
                          util::getExceptionMessage(e));
    }
    return {};
}

void AccessToken::setToken(std::string token, int seconds)
{
    const auto expiry = m_clock() + std::chrono::seconds(seconds);
    std::lock_guard lock(m_mutex);
    m_token = std::move(token);
    m_expiry = expiry;
}

bool AccessToken::isExpired() const
{
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    return m_token.empty() || m_expiry < now;
}

void AccessToken::refresh(const std::atomic_bool& abort, const util::DebugLog* debugLog)
{
    if (!isExpired()) {
        return;
    }
    std::string token = requestToken(abort, debugLog, REQUESTED_SECONDS);
    if (!token.empty()) {
        setToken(std::move(token), KEPT_SECONDS);
    }
}

std::string AccessToken::getHeader() const
{
    std::lock_guard lock(m_mutex);
    return "X-aws-ec2-metadata-token:" + m_token;
}

} // namespace virtualization
