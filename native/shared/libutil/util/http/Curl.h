#pragma once

#include <curl/curl.h>

#include <memory>

namespace util::http {

/// One libcurl easy handle. Copies share the handle; it is cleaned up with the last of them
/// (requests and the responses made from them hold copies of the owner).
class Curl {
public:
    /// Throws BaseException when libcurl cannot make a handle. The handle never uses signals
    /// for its time-outs, which would disturb the monitored process.
    Curl();

    CURL* get() const noexcept { return m_handle; }
    const std::shared_ptr<CURL>& getOwner() const noexcept { return m_owner; }

private:
    CURL* m_handle;
    std::shared_ptr<CURL> m_owner;
};

} // namespace util::http
