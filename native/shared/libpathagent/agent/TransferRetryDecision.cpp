#include <agent/TransferRetryDecision.h>

namespace agent {

namespace {

/// The codes a later attempt may cure: the connection, the HTTP/2 or HTTP/3 framing, the
/// upload, an empty reply, a send or receive error, a failed rewind, "try again".
bool curesLater(CURLcode code) noexcept
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_UPLOAD_FAILED:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_AGAIN:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return true;
    default:
        return false;
    }
}

bool within(double seconds, std::int64_t limitMs) noexcept
{
    return seconds <= static_cast<double>(limitMs) / 1000.0;
}

} // namespace

TransferRetryDecision classifyTransferError(CURLcode code, std::optional<double> totalTimeSeconds,
                                            const TransferRetrySettings& settings,
                                            std::uint64_t attempts,
                                            bool noScheduledRetry) noexcept
{
    if ((code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) && attempts == 0 &&
        totalTimeSeconds.has_value() &&
        within(*totalTimeSeconds, settings.immediateRetryTimeLimitMs)) {
        return TransferRetryDecision::RETRY_NOW;
    }
    if (noScheduledRetry || attempts >= settings.scheduledRetryAttemptLimit ||
        !totalTimeSeconds.has_value() ||
        !within(*totalTimeSeconds, settings.scheduledRetryTimeLimitMs)) {
        return TransferRetryDecision::DISCARD;
    }
    return curesLater(code) ? TransferRetryDecision::SCHEDULE_RETRY
                            : TransferRetryDecision::DISCARD;
}

const char* toString(TransferRetryDecision decision) noexcept
{
    switch (decision) {
    case TransferRetryDecision::RETRY_NOW:
        return "retrying now";
    case TransferRetryDecision::SCHEDULE_RETRY:
        return "scheduling for retry";
    default:
        return "discarding";
    }
}

} // namespace agent
