#include <virtualization/cloud/detail/MetadataTransfer.h>

#include <virtualization/RestAPIHttpRequest.h>

#include <communication/detail/CurlWrappers.h>
#include <util/Log.h>

namespace virtualization::cloud::detail {

namespace {

std::int64_t orDefault(std::int64_t milliseconds)
{
    // libcurl reads 0 as "no time-out": a silent service would hold the detection forever.
    return milliseconds > 0 ? milliseconds : RestAPIHttpRequest::DEFAULT_TIMEOUT_MS;
}

} // namespace

std::string TransferSettings::baseUrl(const std::string& endpoint) const
{
    return host.empty() ? endpoint : "http://" + host;
}

void configureMetadataTransfer(communication::detail::CurlEasy& easy,
                               const TransferSettings& settings, const std::string& url,
                               const std::vector<std::string>& headers, std::string* sink,
                               const char* who)
{
    // No redirects: a metadata request may carry a session token, and a redirect would hand
    // it to whatever host the answer names. The empty proxy overrides http_proxy and its kin
    // for the same reason; the services are local.
    easy.setFollowLocation(false);
    easy.setProtocolsStr("http,https");
    easy.setRedirProtocolsStr("http,https");
    easy.setProxy("");
    easy.setProxyAuth(static_cast<long>(CURLAUTH_ANY));
    easy.setResolve({});
    easy.setUrl(url.c_str());
    communication::detail::CurlStringListBuilder lines;
    for (const std::string& line : headers) {
        lines.append(line.c_str());
    }
    easy.setHttpHeaders(lines.build());
    easy.setLoggingDebugCallback(settings.log);
    if (sink != nullptr) {
        easy.setWriteCallback(communication::detail::boundedTextSink(
            *sink, RestRequestOptions().maxBodyBytes, settings.log, who));
    } else {
        easy.setWriteCallback([](std::string_view) { return true; });
    }
    easy.setPostRedir(static_cast<long>(CURL_REDIR_POST_ALL));
    easy.setTimeoutMs(static_cast<long>(orDefault(settings.timeoutMs)));
    easy.setConnectTimeoutMs(static_cast<long>(orDefault(settings.connectTimeoutMs)));
    easy.setVerbose(settings.verbose);
}

bool succeeded(communication::detail::CurlEasy& easy)
{
    const long status = statusOf(easy);
    return status >= 200 && status <= 299;
}

long statusOf(communication::detail::CurlEasy& easy)
{
    return easy.getResult() == CURLE_OK ? easy.getResponseCode() : 0;
}

util::DebugLog fixedDebugLog(util::Log* log, bool on)
{
    return util::DebugLog(log, util::RuntimeBooleanProperty(
                                   std::make_shared<util::RuntimeBooleanProperty::Cell>(on)));
}

std::vector<std::string> listingLines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == text.size() ? end : end + 1);
    }
    return lines;
}

} // namespace virtualization::cloud::detail
