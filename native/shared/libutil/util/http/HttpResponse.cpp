#include <util/http/HttpResponse.h>

#include <util/GrowingByteBuffer.h>
#include <util/ThrowWithLocation.h>
#include <util/http/ConnectionGuard.h>
#include <util/http/CurlCheck.h>
#include <util/http/CurlMulti.h>

#include <memory>
#include <string>

namespace util::http {

namespace {

constexpr int STEP_MILLIS = 100;
constexpr std::size_t INITIAL_BODY_CAPACITY = 1024;
constexpr const char* GETINFO_FAILED = "curl_easy_getinfo() failed";

} // namespace

namespace detail {

/// Where the body goes, with its bound. (Named, not anonymous: the response's Impl holds one.)
struct ResponseBodySink {
    explicit ResponseBodySink(std::size_t maxSize) : body(INITIAL_BODY_CAPACITY), maxSize(maxSize)
    {
    }

    GrowingByteBuffer body;
    /// 0: no bound.
    std::size_t maxSize;
    bool tooLarge = false;
};

} // namespace detail

class HttpResponse::Impl {
public:
    Impl(const Curl& curl, std::size_t maxBodySize)
        : handle(curl.get()), owner(curl.getOwner()), sink(maxBodySize)
    {
    }

    CURL* handle;
    std::shared_ptr<CURL> owner;
    detail::ResponseBodySink sink;
};

namespace {

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user)
{
    const std::size_t bytes = size * count;
    if (bytes == 0) {
        return 0;
    }
    auto* sink = static_cast<detail::ResponseBodySink*>(user);
    GrowingByteBuffer* body = &sink->body;
    if (sink->maxSize != 0 && bytes > sink->maxSize - body->position()) {
        // A short count makes libcurl end the transfer.
        sink->tooLarge = true;
        return 0;
    }
    try {
        // The buffer grows exactly as asked; doubling keeps a large body from being copied
        // over and over, one chunk at a time.
        if (bytes > body->capacity() - body->position()) {
            const std::size_t doubled = body->capacity() * 2;
            const std::size_t needed = body->position() + bytes;
            std::size_t wanted = needed > doubled ? needed : doubled;
            if (sink->maxSize != 0 && wanted > sink->maxSize) {
                wanted = sink->maxSize;
            }
            body->ensureCapacity(wanted);
        }
        body->put(data, bytes);
    } catch (...) {
        // A short count makes libcurl end the transfer with a write error.
        return 0;
    }
    return bytes;
}

/// Runs the transfer to its end or to the stop request; true when it was stopped while still
/// running.
bool transfer(const std::atomic_bool& stop, CURL* handle, CURLcode& result)
{
    CurlMulti multi{CurlMulti::BaseCtorTag()};
    multi.add(handle);
    bool running = true;
    try {
        while (running && !stop.load()) {
            running = multi.perform(STEP_MILLIS, result);
        }
    } catch (...) {
        try {
            multi.remove(handle);
        } catch (...) {
            // The failure of the transfer is the one to report.
        }
        throw;
    }
    multi.remove(handle);
    return running;
}

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

/// The host of the URL, empty when it has none or cannot be parsed (libcurl then fails the
/// transfer without connecting).
std::string hostOf(const std::string& url)
{
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    char* host = nullptr;
    if (parsed == nullptr ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return {};
    }
    std::string text(host);
    curl_free(host);
    return text;
}

void checkGuard(const std::string& url)
{
    ConnectionGuard* guard = getConnectionGuard();
    if (guard == nullptr) {
        return;
    }
    // Without a host (a file URL, an unparsable one) nothing is resolved; any socket still
    // passes the guard's address check.
    const std::string host = hostOf(url);
    if (!host.empty() && !guard->allowsHost(host)) {
        UTIL_THROW(BaseException("HttpResponse: host refused by the connection guard: " + host));
    }
}

} // namespace

HttpResponse::HttpResponse(const std::atomic_bool& stop, HttpRequest& request)
    : m_impl(std::make_shared<Impl>(request.getCurl(), request.getMaxBodySize()))
{
    checkGuard(request.getUrl());
    CURL* handle = m_impl->handle;
    check("curl_easy_setopt() failed", curl_easy_setopt(handle, CURLOPT_WRITEDATA, &m_impl->sink));
    check("curl_easy_setopt() failed",
          curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &writeCallback));

    CURLcode result = CURLE_FAILED_INIT;
    if (transfer(stop, handle, result)) {
        UTIL_THROW(BaseException("HttpResponse: Stopped HTTP transfer"));
    }
    if (m_impl->sink.tooLarge) {
        UTIL_THROW(BaseException("HttpResponse: response body larger than " +
                                 std::to_string(m_impl->sink.maxSize) + " bytes"));
    }
    check("HttpResponse", result);
    m_impl->sink.body.flip();

    long code = 0;
    check(GETINFO_FAILED, curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code));
    m_responseCode = code;
    const char* contentType = nullptr;
    check(GETINFO_FAILED, curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType));
    if (contentType != nullptr) {
        m_contentType = contentType;
    }
}

const char* HttpResponse::getBodyData() const noexcept
{
    return reinterpret_cast<const char*>(m_impl->sink.body.data() + m_impl->sink.body.position());
}

std::size_t HttpResponse::getBodySize() const noexcept
{
    return m_impl->sink.body.remaining();
}

} // namespace util::http
