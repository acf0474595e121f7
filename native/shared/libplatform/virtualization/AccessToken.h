#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization {

/// The session token of the EC2-style instance-metadata service. The caller of cloud detection
/// owns it and keeps it across detections, so one token serves many requests. The token is a
/// credential: it is sent only to the configured metadata address and never logged.
class AccessToken {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    /// The life the service is asked to grant, and the part of it the token is used for.
    static constexpr int REQUESTED_SECONDS = 21600;
    static constexpr int KEPT_SECONDS = 21500;
    /// The token request's own time-out, whatever the detection's is.
    static constexpr std::int64_t REQUEST_TIMEOUT_MS = 1000;

    /// The clock is the steady clock unless a test gives its own.
    explicit AccessToken(Clock clock = &std::chrono::steady_clock::now);
    AccessToken(const AccessToken&) = delete;
    AccessToken& operator=(const AccessToken&) = delete;
    virtual ~AccessToken();

    /// PUT of a new token with the given time to live; empty on any failure. Does not touch
    /// the held token.
    virtual std::string requestToken(const std::atomic_bool& abort,
                                     const util::DebugLog* debugLog, int ttlSeconds) const;

    /// Holds the token until now plus the given seconds.
    void setToken(std::string token, int seconds);
    /// No token held, or its time is over.
    bool isExpired() const;
    /// When expired, asks for a new token; a failed request keeps what was held, so the next
    /// call asks again.
    void refresh(const std::atomic_bool& abort, const util::DebugLog* debugLog);
    /// The token can go into a header line: visible ASCII only, so that no answer adds
    /// header lines of its own.
    static bool isHeaderSafe(std::string_view token);

    /// "X-aws-ec2-metadata-token:<token>"; without a token the line ends at the colon and
    /// libcurl then sends no such header.
    std::string getHeader() const;

private:
    Clock m_clock;
    mutable std::mutex m_mutex;
    std::string m_token;
    std::chrono::steady_clock::time_point m_expiry;
};

} // namespace virtualization
