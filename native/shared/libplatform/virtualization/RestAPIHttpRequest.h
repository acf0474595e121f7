#pragma once

#include <string>
#include <vector>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization {

/// One blocking request to a platform's metadata service, with a single time-out used for the
/// connection and the whole transfer. The transfer is traced into the debug log while its
/// switch is on (credential headers hidden).
class RestAPIHttpRequest {
public:
    static constexpr int GET = 0;

    RestAPIHttpRequest(const util::DebugLog* debugLog, int kind, long timeoutMs);

    /// The body of a 2xx answer; util::BaseException for a failed transfer or another status.
    std::string perform(const std::string& url, const std::vector<std::string>& headers = {});

private:
    const util::DebugLog* m_debugLog;
    int m_kind;
    long m_timeoutMs;
};

} // namespace virtualization
