#include <util/http/HttpRequest.h>

#include <util/Log.h>
#include <util/http/CurlCheck.h>
#include <util/http/HeaderRedaction.h>

#include <new>
#include <string_view>

namespace util::http {

namespace {

constexpr const char* SETOPT_FAILED = "curl_easy_setopt() failed";

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

long toMillis(std::int64_t micros) noexcept
{
    if (micros > 0 && micros < 1000) {
        return 1;
    }
    return static_cast<long>(micros / 1000);
}

std::string_view trimmed(std::string_view text) noexcept
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

int debugCallback(CURL*, curl_infotype type, char* data, std::size_t size, void* user)
{
    const char* format = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        format = "[cURL] %s";
        break;
    case CURLINFO_HEADER_IN:
        format = "[cURL] < %s";
        break;
    case CURLINFO_HEADER_OUT:
        format = "[cURL] > %s";
        break;
    default:
        // Bodies and TLS records are not logged.
        return 0;
    }
    Log* log = static_cast<Log*>(user);
    if (!Log::isLoggable(log, Log::LEVEL_DEBUG)) {
        return 0;
    }
    try {
        // Headers of both directions carry credentials (cookies, keys, tokens), the request
        // line's query too; libcurl's own texts can name a proxy with its password.
        const std::string_view raw(data, size);
        const std::string text = type == CURLINFO_TEXT ? redactTraceText(trimmed(raw))
                                                       : redactSecretHeaders(trimmed(raw));
        Log::logPrintf(log, Log::LEVEL_DEBUG, format, text.c_str());
    } catch (...) {
        // Nothing may escape into libcurl; a lost trace line is harmless.
    }
    return 0;
}

} // namespace

class HttpRequest::Impl {
public:
    Slist headers;
    Curl curl;
    std::string url;
    std::size_t maxBodySize = 0;
};

HttpRequest::HttpRequest() : m_impl(std::make_shared<Impl>()) {}

const Curl& HttpRequest::getCurl() const noexcept
{
    return m_impl->curl;
}

const std::string& HttpRequest::getUrl() const noexcept
{
    return m_impl->url;
}

std::size_t HttpRequest::getMaxBodySize() const noexcept
{
    return m_impl->maxBodySize;
}

HttpRequest& HttpRequest::setMethod(Method method)
{
    CURL* handle = m_impl->curl.get();
    // The options of the previous method stay on a reused handle: back to a plain GET first,
    // in this order, since setting POSTFIELDS (even to null) selects POST.
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, -1L));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
    switch (method) {
    case Method::HEAD:
        check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
        break;
    case Method::POST:
        check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_POST, 1L));
        check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L));
        check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_POSTFIELDS, ""));
        break;
    case Method::PUT:
        check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT"));
        break;
    case Method::GET:
    default:
        break;
    }
    return *this;
}

HttpRequest& HttpRequest::setTimeout(std::int64_t micros)
{
    check(SETOPT_FAILED,
          curl_easy_setopt(m_impl->curl.get(), CURLOPT_TIMEOUT_MS, toMillis(micros)));
    return *this;
}

HttpRequest& HttpRequest::setConnectTimeout(std::int64_t micros)
{
    check(SETOPT_FAILED,
          curl_easy_setopt(m_impl->curl.get(), CURLOPT_CONNECTTIMEOUT_MS, toMillis(micros)));
    return *this;
}

HttpRequest& HttpRequest::setProxy(const std::string& proxy)
{
    check(SETOPT_FAILED, curl_easy_setopt(m_impl->curl.get(), CURLOPT_PROXY, proxy.c_str()));
    return *this;
}

HttpRequest& HttpRequest::setVerifyPeer(bool verify)
{
    check(SETOPT_FAILED,
          curl_easy_setopt(m_impl->curl.get(), CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L));
    return *this;
}

HttpRequest& HttpRequest::setCaFile(const std::string& path)
{
    CURL* handle = m_impl->curl.get();
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_CAINFO, path.c_str()));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
    return *this;
}

HttpRequest& HttpRequest::setFollowRedirects(bool follow)
{
    check(SETOPT_FAILED,
          curl_easy_setopt(m_impl->curl.get(), CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L));
    return *this;
}

HttpRequest& HttpRequest::setProtocols(const std::string& protocols)
{
    CURL* handle = m_impl->curl.get();
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols.c_str()));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()));
    return *this;
}

HttpRequest& HttpRequest::setMaxBodySize(std::size_t bytes) noexcept
{
    m_impl->maxBodySize = bytes;
    return *this;
}

HttpRequest& HttpRequest::setDebugLog(Log* log)
{
    CURL* handle = m_impl->curl.get();
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_VERBOSE, log != nullptr ? 1L : 0L));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_DEBUGDATA, log));
    check(SETOPT_FAILED, curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &debugCallback));
    return *this;
}

HttpRequest& HttpRequest::setUrl(const std::string& url)
{
    check(SETOPT_FAILED, curl_easy_setopt(m_impl->curl.get(), CURLOPT_URL, url.c_str()));
    m_impl->url = url;
    return *this;
}

HttpRequest& HttpRequest::setHeaders(const std::vector<std::string>& headers)
{
    if (headers.empty()) {
        return *this;
    }
    Slist list;
    for (const std::string& header : headers) {
        if (header.empty()) {
            continue;
        }
        curl_slist* longer = curl_slist_append(list.get(), header.c_str());
        if (longer == nullptr) {
            throw std::bad_alloc();
        }
        static_cast<void>(list.release());
        list.reset(longer);
    }
    // The handle points to the new list before the old one is freed.
    check(SETOPT_FAILED, curl_easy_setopt(m_impl->curl.get(), CURLOPT_HTTPHEADER, list.get()));
    m_impl->headers = std::move(list);
    return *this;
}

} // namespace util::http
