#pragma once

// What the tests of the curl wrappers share: certificates made once per test process in a
// scratch directory, and a transfer helper that collects what a CurlEasy receives.

#include "PathTestSupport.h"
#include "monitoringserver/TestCertificates.h"
#include "monitoringserver/TestMonitoringServer.h"

#include <communication/detail/CurlWrappers.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace curltest {

using communication::detail::CurlEasy;

/// The certificates of the whole test process (made on first use, removed at exit).
inline const testserver::TestCertificates& certificates()
{
    static const pathtest::ScratchDirectory directory;
    static const testserver::TestCertificates made(directory.path().string());
    return made;
}

inline CurlEasy::Blob blobOf(const std::string& pem)
{
    return std::make_shared<const std::string>(pem);
}

/// What one easy handle received; the handle writes into it through its callbacks.
struct Received {
    std::string body;
    std::vector<std::string> headerLines;

    void clear()
    {
        body.clear();
        headerLines.clear();
    }
};

/// An easy handle for the URL that collects into received; over TLS it trusts the test CA.
inline std::shared_ptr<CurlEasy>
makeEasy(const std::string& url, Received& received,
         const std::shared_ptr<communication::detail::CurlShare>& share = nullptr)
{
    auto easy = CurlEasy::create(share);
    easy->setUrl(url.c_str());
    // Only loopback: no proxy of the environment.
    easy->setProxy("");
    easy->setTimeoutMs(10000);
    easy->setConnectTimeoutMs(5000);
    easy->setWriteCallback([&received](std::string_view data) {
        received.body.append(data);
        return true;
    });
    easy->setHeaderCallback([&received](std::string_view line) {
        received.headerLines.emplace_back(line);
        return true;
    });
    if (std::getenv("ZQ_CURL_TRACE") != nullptr) {
        easy->setVerbose(true);
        easy->setDebugCallback([](curl_infotype type, const char* data, std::size_t size) {
            if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN ||
                type == CURLINFO_HEADER_OUT) {
                fprintf(stderr, "curl %d: %.*s", int(type), int(size), data);
            }
        });
    }
    if (url.rfind("https:", 0) == 0) {
        easy->setTlsOptions(true, true);
        easy->setCAInfoBlob(blobOf(certificates().caPem()));
    }
    return easy;
}

/// Makes libcurl speak HTTP/2 from the first byte over a cleartext connection.
inline void usePriorKnowledge(CurlEasy& easy)
{
    curl_easy_setopt(easy.get(), CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE});
}

} // namespace curltest
