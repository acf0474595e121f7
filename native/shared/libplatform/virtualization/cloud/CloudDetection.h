#pragma once

// The two ways of running the cloud detectors: get_cloud_data, blocking, with the three
// checks on detection futures; and CloudDetectionSingleThread, which runs all their requests
// as non-blocking transfers on one thread and never makes its owner wait longer than it asks.

#include <virtualization/cloud/CloudData.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

namespace util {
class DebugLog;
class Log;
} // namespace util

namespace virtualization {
class AccessToken;
} // namespace virtualization

namespace virtualization::cloud {

/// Cloud Run first (Google without looking further); else the Azure, EC2 and Google checks at
/// once, taken in this order: the first result that is not UNKNOWN. A check that throws is
/// logged ("get_cloud_data: {}", info) and counts as not detected. Lasts as long as the slowest
/// check. A null token holder gets one for this call. Only libcurl's failed initialisation
/// throws.
CLOUD_DATA get_cloud_data(const std::atomic_bool& abort, const util::DebugLog* debugLog,
                          util::Log* log, AccessToken* token, std::chrono::milliseconds timeout);

/// Cloud detection on the thread "sorbanixdetectcloud", started by the constructor: the Google
/// detector first, the EC2 and Azure detectors at once unless on Cloud Run (then only after
/// Google found nothing). The first positive report is the result until a later one replaces
/// it. The destructor stops every transfer and joins the thread without waiting for the
/// services.
class CloudDetectionSingleThread {
public:
    /// `host` ("host[:port]") replaces every detector's metadata address; empty: the endpoint
    /// settings. Throws when the libcurl handles or the thread cannot be made.
    CloudDetectionSingleThread(util::Log* log, std::chrono::milliseconds connectTimeout,
                               std::chrono::milliseconds timeout, bool verbose,
                               std::string_view host);
    ~CloudDetectionSingleThread();
    CloudDetectionSingleThread(const CloudDetectionSingleThread&) = delete;
    CloudDetectionSingleThread& operator=(const CloudDetectionSingleThread&) = delete;

    bool isDone() const;
    /// Waits at most the time for the end of the detection; whether it has ended. 0 (or less)
    /// only looks.
    bool waitFor(std::chrono::milliseconds timeout) const;
    /// Waits for the end of the detection, then a copy of the result.
    CLOUD_DATA getResult();

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace virtualization::cloud
