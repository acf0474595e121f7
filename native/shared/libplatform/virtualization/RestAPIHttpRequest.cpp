#include <virtualization/RestAPIHttpRequest.h>

#include <util/DebugLog.h>
#include <util/Log.h>
#include <util/ThrowWithLocation.h>
#include <util/http/HttpRequest.h>
#include <util/http/HttpResponse.h>

#include <fmt/format.h>

#include <atomic>

namespace virtualization {

RestAPIHttpRequest::RestAPIHttpRequest(const util::DebugLog* debugLog, int kind, long timeoutMs)
    : m_debugLog(debugLog), m_kind(kind), m_timeoutMs(timeoutMs)
{
}

std::string RestAPIHttpRequest::perform(const std::string& url,
                                        const std::vector<std::string>& headers)
{
    util::http::HttpRequest request;
    const std::int64_t micros = static_cast<std::int64_t>(m_timeoutMs) * 1000;
    request.setMethod(static_cast<util::http::HttpRequest::Method>(m_kind))
        .setTimeout(micros)
        .setConnectTimeout(micros)
        .setUrl(url);
    if (!headers.empty()) {
        request.setHeaders(headers);
    }
    if (util::DebugLog::isEnabled(m_debugLog, util::Log::LEVEL_DEBUG)) {
        request.setDebugLog(m_debugLog->getLog());
    }
    const std::atomic_bool stop{false};
    const util::http::HttpResponse response(stop, request);
    const std::int64_t status = response.getResponseCode();
    if (status < 200 || status >= 300) {
        UTIL_THROW(util::BaseException(fmt::format("HTTP status {} from {}", status, url)));
    }
    return std::string(response.getBodyData(), response.getBodySize());
}

} // namespace virtualization
