#include <virtualization/RestAPIHttpRequest.h>

#include <util/DebugLog.h>
#include <util/Log.h>
#include <util/http/HttpResponse.h>

#include <vector>

namespace virtualization {

namespace {

util::Log* traceLogOf(const util::DebugLog* debugLog)
{
    return util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_DEBUG) ? debugLog->getLog()
                                                                       : nullptr;
}

} // namespace

RestAPIHttpRequest::RestAPIHttpRequest(util::Log* log, int method, std::int64_t timeoutMs,
                                       const Options& options)
{
    const std::int64_t micros = (timeoutMs > 0 ? timeoutMs : DEFAULT_TIMEOUT_MS) * 1000;
    m_request.setMethod(static_cast<util::http::HttpRequest::Method>(method))
        .setTimeout(micros)
        .setConnectTimeout(micros)
        // The empty proxy overrides http_proxy and its kin: metadata services are local.
        .setProxy("")
        // A redirect would carry the request's token header to another host.
        .setFollowRedirects(false)
        .setProtocols("http,https")
        .setMaxBodySize(options.maxBodyBytes);
    if (options.caFile.empty()) {
        m_request.setVerifyPeer(false);
    } else {
        m_request.setCaFile(options.caFile);
    }
    if (log != nullptr) {
        m_request.setDebugLog(log);
    }
}

RestAPIHttpRequest::RestAPIHttpRequest(const util::DebugLog* debugLog, int method,
                                       std::int64_t timeoutMs, const Options& options)
    : RestAPIHttpRequest(traceLogOf(debugLog), method, timeoutMs, options)
{
}

RestAPIHttpRequest::RestAPIHttpRequest(int method, std::int64_t timeoutMs, const Options& options)
    : RestAPIHttpRequest(static_cast<util::Log*>(nullptr), method, timeoutMs, options)
{
}

RestResult RestAPIHttpRequest::request(const std::atomic_bool& abort, const std::string* headers,
                                       std::size_t headerCount, const std::string& url)
{
    m_request.setUrl(url);
    if (headerCount != 0) {
        std::vector<std::string> lines(headers, headers + headerCount);
        // Only empty lines would keep the previous headers in the client: one empty line
        // clears them instead, as the caller asked for new ones.
        lines.emplace_back();
        m_request.setHeaders(lines);
    }
    const util::http::HttpResponse response(abort, m_request);
    RestResult result;
    result.status = response.getResponseCode();
    result.body.assign(response.getBodyData(), response.getBodySize());
    result.contentType = response.getContentType();
    return result;
}

} // namespace virtualization
