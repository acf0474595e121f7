#pragma once

// The libcurl failures: each carries the library's code, and its text is the caller's text,
// ": " and libcurl's text for the code (with a scrubbed detail text in brackets where one is
// known). No libcurl code leaves the wrappers in any other form.

#include <communication/detail/HttpTransportException.h>

#include <curl/curl.h>

#include <string>

namespace communication::detail {

template <class Derived, class Code, Code OkValue, const char* (*Strerror)(Code)>
class CurlExceptionBase : public HttpTransportException {
public:
    using CodeType = Code;

    /// detail: libcurl's scrubbed detail text of the failure, or empty.
    CurlExceptionBase(Code code, const std::string& text, const std::string& detail = {},
                      double totalTime = -1.0)
        : HttpTransportException(compose(code, text, detail), 0), m_code(code),
          m_totalTime(totalTime)
    {
    }

    /// The message exactly as given, without libcurl's text added.
    struct Verbatim {
        explicit Verbatim() = default;
    };
    CurlExceptionBase(Verbatim, Code code, const std::string& message, double totalTime)
        : HttpTransportException(message, 0), m_code(code), m_totalTime(totalTime)
    {
    }

    Code getCode() const noexcept { return m_code; }
    /// Seconds; -1.0 when no transfer time is known.
    double getTotalTime() const noexcept { return m_totalTime; }
    void setTotalTime(double seconds) noexcept { m_totalTime = seconds; }

    /// "<text>: <library text>", or "<text>: <library text> [<detail>]".
    static std::string compose(Code code, const std::string& text, const std::string& detail)
    {
        const char* library = Strerror(code);
        std::string message = text + ": " + (library != nullptr ? library : "");
        if (!detail.empty()) {
            message += " [" + detail + "]";
        }
        return message;
    }

private:
    Code m_code;
    double m_totalTime;
};

class CurlException
    : public CurlExceptionBase<CurlException, CURLcode, CURLE_OK, &curl_easy_strerror> {
public:
    using CurlExceptionBase::CurlExceptionBase;
    /// True for a failed peer certificate or fingerprint check.
    bool isCertificateFailure() const noexcept override;
};

class CurlmException
    : public CurlExceptionBase<CurlmException, CURLMcode, CURLM_OK, &curl_multi_strerror> {
public:
    using CurlExceptionBase::CurlExceptionBase;
};

class CurlShException
    : public CurlExceptionBase<CurlShException, CURLSHcode, CURLSHE_OK, &curl_share_strerror> {
public:
    using CurlExceptionBase::CurlExceptionBase;
};

/// libcurl's text for the code; empty when it has none.
std::string curlErrorText(CURLcode code);

} // namespace communication::detail
