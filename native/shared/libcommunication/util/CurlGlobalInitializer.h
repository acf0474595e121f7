#pragma once

namespace util {

/// Keeps libcurl's global state initialised while it lives: the first of these objects runs
/// curl_global_init, the last one to go curl_global_cleanup; a later one initialises again.
/// Construction and destruction may happen on any thread.
class CurlGlobalInitializer {
public:
    /// Throws communication::detail::CurlException when libcurl cannot be initialised; no
    /// reference is kept then, and the next construction tries again.
    CurlGlobalInitializer();
    ~CurlGlobalInitializer();

    CurlGlobalInitializer(const CurlGlobalInitializer&) = delete;
    CurlGlobalInitializer& operator=(const CurlGlobalInitializer&) = delete;
};

} // namespace util
