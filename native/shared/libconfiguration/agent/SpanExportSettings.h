#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace agent {

/// The span exporter's settings, copied whole into the exporter: the order is part of the
/// interface. Times are milliseconds; only the four option fields change.
struct SpanExportSettings {
    std::int64_t spanExportConnectTimeoutMs = 10000;
    std::int64_t spanExportTimeoutMs = 60000;
    std::chrono::milliseconds connectionFlushConnectTimeoutMs{500};
    std::chrono::milliseconds connectionFlushDataTimeoutMs{2000};
    std::size_t connectionBackoffFailureThreshold = 2;
    std::chrono::milliseconds connectionBackoffDurationMs{57000};
    std::int64_t spanExportBackoffJitterMs = 6000;
    std::int64_t spanExportMaxRetries = 2;
    std::int64_t spanExportFirstRetryDelayMs = 4000;
    std::int64_t spanExportFirstRetryJitterMs = 2000;
    std::int64_t spanExportSecondRetryDelayMs = 12000;
    std::int64_t spanExportSecondRetryJitterMs = 6000;
    std::int64_t spanExportRetryQueueLimit = 20;
    std::int64_t spanExportQuickRetryWindowMs = 300;

    /// The exporter's normal time-outs as its transport takes them.
    std::chrono::microseconds connectTimeout() const
    {
        return std::chrono::milliseconds(spanExportConnectTimeoutMs);
    }
    std::chrono::microseconds requestTimeout() const
    {
        return std::chrono::milliseconds(spanExportTimeoutMs);
    }
};

} // namespace agent
