#include <util/CurlGlobalInitializer.h>

#include <communication/detail/CurlException.h>
#include <util/http/CurlPerformPass.h>

#include <zq/refinit.h>

#include <curl/curl.h>

namespace util {

namespace {

// Zero in static storage: usable before main.
zq_refinit g_curlUsers = 0;

int initializeCurl(void* arg)
{
    auto* code = static_cast<CURLcode*>(arg);
    *code = curl_global_init(CURL_GLOBAL_ALL);
    // A failure leaves the word uninitialised so that the next user tries again.
    return *code == CURLE_OK ? 1 : 0;
}

void cleanupCurl(void*)
{
    curl_global_cleanup();
}

} // namespace

CurlGlobalInitializer::CurlGlobalInitializer()
{
    CURLcode initCode = CURLE_OK;
    const zq_RefinitResult result = zq_refinit_acquire(&g_curlUsers, initializeCurl, &initCode);
    CURLcode code = CURLE_OK;
    if (result.ran) {
        code = initCode;
    } else if (result.code < 0) {
        code = CURLE_OUT_OF_MEMORY;
    }
    if (code != CURLE_OK) {
        throw communication::detail::CurlException(code, "curl_global_init failed");
    }
    // Before the first transfer of any thread.
    util::http::installCurlPerformForkHandler();
}

CurlGlobalInitializer::~CurlGlobalInitializer()
{
    zq_refinit_release(&g_curlUsers, cleanupCurl, nullptr);
}

} // namespace util
