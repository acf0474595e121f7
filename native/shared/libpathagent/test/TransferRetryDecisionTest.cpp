#include <agent/TransferRetryDecision.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace transferretrytest {

using agent::TransferRetryDecision;

struct Case {
    CURLcode code;
    std::optional<double> seconds;
    std::uint64_t attempts;
    bool noScheduledRetry;
    TransferRetryDecision expected;
};

constexpr auto DISCARD = TransferRetryDecision::DISCARD;
constexpr auto NOW = TransferRetryDecision::RETRY_NOW;
constexpr auto LATER = TransferRetryDecision::SCHEDULE_RETRY;

TEST(TransferRetryDecisionTest, DecisionTableWithDefaultLimits)
{
    const std::vector<Case> cases{
        // A quick send/receive error of the first attempt: once more at once, the limit included.
        {CURLE_RECV_ERROR, 0.2, 0, false, NOW},
        {CURLE_RECV_ERROR, 0.3, 0, false, NOW},
        {CURLE_SEND_ERROR, 0.0, 0, false, NOW},
        {CURLE_RECV_ERROR, 0.5, 0, false, LATER},
        {CURLE_SEND_ERROR, 0.1, 1, false, LATER},
        {CURLE_SEND_ERROR, 0.1, 2, false, DISCARD},
        {CURLE_COULDNT_CONNECT, 1.0, 0, false, LATER},
        {CURLE_COULDNT_CONNECT, 1.0, 1, false, LATER},
        {CURLE_COULDNT_CONNECT, 1.0, 2, false, DISCARD},
        {CURLE_COULDNT_CONNECT, 0.1, 0, false, LATER}, // only 55/56 are retried at once
        // Every code of the table, at exactly the scheduled-retry limit and just above it.
        {CURLE_HTTP2, 60.0, 0, false, LATER},
        {CURLE_UPLOAD_FAILED, 60.0, 0, false, LATER},
        {CURLE_GOT_NOTHING, 60.0, 0, false, LATER},
        {CURLE_SEND_FAIL_REWIND, 60.0, 0, false, LATER},
        {CURLE_AGAIN, 60.0, 0, false, LATER},
        {CURLE_HTTP2_STREAM, 60.0, 0, false, LATER},
        {CURLE_HTTP3, 60.0, 0, false, LATER},
        {CURLE_HTTP3, 60.001, 0, false, DISCARD},
        {CURLE_GOT_NOTHING, 60.001, 1, false, DISCARD},
        // Final codes, whatever the time and the attempts.
        {CURLE_OPERATION_TIMEDOUT, 0.1, 0, false, DISCARD},
        {CURLE_COULDNT_RESOLVE_HOST, 0.1, 0, false, DISCARD},
        {CURLE_SSL_CONNECT_ERROR, 1.0, 0, false, DISCARD},
        {CURLE_PEER_FAILED_VERIFICATION, 1.0, 0, false, DISCARD},
        {CURLE_OK, 0.1, 0, false, DISCARD},
        // Without a total time nothing is retried, send and receive errors included.
        {CURLE_SEND_ERROR, std::nullopt, 0, false, DISCARD},
        {CURLE_RECV_ERROR, std::nullopt, 0, false, DISCARD},
        {CURLE_COULDNT_CONNECT, std::nullopt, 0, false, DISCARD},
        // The no-scheduled-retry flag leaves only the immediate retry.
        {CURLE_RECV_ERROR, 0.1, 0, true, NOW},
        {CURLE_RECV_ERROR, 0.5, 0, true, DISCARD},
        {CURLE_SEND_ERROR, 0.1, 1, true, DISCARD},
        {CURLE_COULDNT_CONNECT, 1.0, 0, true, DISCARD},
    };
    const agent::TransferRetrySettings defaults;
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, agent::classifyTransferError(c.code, c.seconds, defaults, c.attempts,
                                                           c.noScheduledRetry))
            << "code " << c.code << " time " << c.seconds.value_or(-1) << " attempts "
            << c.attempts << " flag " << c.noScheduledRetry;
    }
}

TEST(TransferRetryDecisionTest, LimitsComeFromTheSettings)
{
    agent::TransferRetrySettings tight;
    tight.immediateRetryTimeLimitMs = 0;
    tight.scheduledRetryTimeLimitMs = 1000;
    tight.scheduledRetryAttemptLimit = 5;
    EXPECT_EQ(LATER, agent::classifyTransferError(CURLE_RECV_ERROR, 0.001, tight, 0, false));
    EXPECT_EQ(NOW, agent::classifyTransferError(CURLE_RECV_ERROR, 0.0, tight, 0, false));
    EXPECT_EQ(LATER, agent::classifyTransferError(CURLE_AGAIN, 1.0, tight, 4, false));
    EXPECT_EQ(DISCARD, agent::classifyTransferError(CURLE_AGAIN, 1.0, tight, 5, false));
    EXPECT_EQ(DISCARD, agent::classifyTransferError(CURLE_AGAIN, 1.5, tight, 0, false));
}

TEST(TransferRetryDecisionTest, DecisionTexts)
{
    EXPECT_EQ(std::string("discarding"), agent::toString(DISCARD));
    EXPECT_EQ(std::string("retrying now"), agent::toString(NOW));
    EXPECT_EQ(std::string("scheduling for retry"), agent::toString(LATER));
}

} // namespace transferretrytest
