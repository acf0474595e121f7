#pragma once

#include <curl/curl.h>

namespace util::http {

/// A libcurl multi handle driving the transfers of added easy handles step by step, so that a
/// caller can look at a stop flag between steps. SIGPIPE is blocked in the calling thread
/// while libcurl works, so that a peer closing a connection raises no signal in the monitored
/// process.
class CurlMulti {
public:
    /// Spelled out at every construction: a multi handle is made on purpose, never as a
    /// by-product of default construction.
    struct BaseCtorTag {
        explicit BaseCtorTag() = default;
    };

    explicit CurlMulti(BaseCtorTag);
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;
    ~CurlMulti();

    /// Throws IllegalArgumentException for a null handle, BaseException when libcurl refuses.
    void add(CURL* easy);
    /// Waits up to timeoutMs for activity (not right after add), advances the transfers and
    /// stores the result of the first finished transfer in result. True while transfers run.
    bool perform(int timeoutMs, CURLcode& result);
    void remove(CURL* easy);

private:
    CURLM* m_multi;
    bool m_justAdded = false;
};

} // namespace util::http
