#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>

namespace agent {

/// What to do with a message whose transfer failed.
enum class TransferRetryDecision : std::uint8_t {
    DISCARD = 0,        ///< drop it
    RETRY_NOW = 1,      ///< send it again at once, in the same pass
    SCHEDULE_RETRY = 2, ///< keep it for its next attempt time
};

/// The limits that decide whether a failed transfer is worth another attempt.
struct TransferRetrySettings {
    /// A quick send or receive error of a first attempt is retried at once when the transfer
    /// took at most this long.
    std::int64_t immediateRetryTimeLimitMs = 300;
    /// A transfer that took longer than this is never retried later.
    std::int64_t scheduledRetryTimeLimitMs = 60000;
    /// A message with this many attempts counted is not retried later.
    std::uint64_t scheduledRetryAttemptLimit = 2;
};

/// The rule for a libcurl failure: its code, the transfer's total time in seconds (absent when
/// libcurl did not perform it), the attempts already counted for the message and whether a
/// later retry is ruled out. Pure: no state, no lock, no allocation, no log.
TransferRetryDecision classifyTransferError(CURLcode code, std::optional<double> totalTimeSeconds,
                                            const TransferRetrySettings& settings,
                                            std::uint64_t attempts,
                                            bool noScheduledRetry) noexcept;

/// "discarding", "retrying now" or "scheduling for retry", as the exporter's log lines say it.
const char* toString(TransferRetryDecision decision) noexcept;

} // namespace agent
