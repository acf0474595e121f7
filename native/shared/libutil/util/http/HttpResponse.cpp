#include <util/http/HttpResponse.h>

#include <util/GrowingByteBuffer.h>
#include <util/ThrowWithLocation.h>
#include <util/http/CurlCheck.h>
#include <util/http/CurlMulti.h>

namespace util::http {

namespace {

constexpr int STEP_MILLIS = 100;
constexpr std::size_t INITIAL_BODY_CAPACITY = 1024;
constexpr const char* GETINFO_FAILED = "curl_easy_getinfo() failed";

} // namespace

class HttpResponse::Impl {
public:
    explicit Impl(const Curl& curl)
        : handle(curl.get()), owner(curl.getOwner()), body(INITIAL_BODY_CAPACITY)
    {
    }

    CURL* handle;
    std::shared_ptr<CURL> owner;
    GrowingByteBuffer body;
};

namespace {

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* user)
{
    const std::size_t bytes = size * count;
    if (bytes == 0) {
        return 0;
    }
    auto* body = static_cast<GrowingByteBuffer*>(user);
    try {
        // The buffer grows exactly as asked; doubling keeps a large body from being copied
        // over and over, one chunk at a time.
        if (bytes > body->capacity() - body->position()) {
            const std::size_t doubled = body->capacity() * 2;
            const std::size_t needed = body->position() + bytes;
            body->ensureCapacity(needed > doubled ? needed : doubled);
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

} // namespace

HttpResponse::HttpResponse(const std::atomic_bool& stop, HttpRequest& request)
    : m_impl(std::make_shared<Impl>(request.getCurl()))
{
    CURL* handle = m_impl->handle;
    check("curl_easy_setopt() failed", curl_easy_setopt(handle, CURLOPT_WRITEDATA, &m_impl->body));
    check("curl_easy_setopt() failed",
          curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &writeCallback));

    CURLcode result = CURLE_FAILED_INIT;
    if (transfer(stop, handle, result)) {
        UTIL_THROW(BaseException("HttpResponse: Stopped HTTP transfer"));
    }
    check("HttpResponse", result);
    m_impl->body.flip();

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
    return reinterpret_cast<const char*>(m_impl->body.data() + m_impl->body.position());
}

std::size_t HttpResponse::getBodySize() const noexcept
{
    return m_impl->body.remaining();
}

} // namespace util::http
