/*
 * Recognises a certificate failure by a single libcurl code and turns libcurl's code texts into
 * strings, null becoming empty.
 */
#include <communication/detail/CurlException.h>

namespace communication::detail {

bool CurlException::isCertificateFailure() const noexcept
{
    return getCode() == CURLE_PEER_FAILED_VERIFICATION;
}

std::string curlErrorText(CURLcode code)
{
    const char* text = curl_easy_strerror(code);
    return text != nullptr ? text : "";
}

} // namespace communication::detail
