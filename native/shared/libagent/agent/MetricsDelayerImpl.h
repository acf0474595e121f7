#pragma once

#include <agent/MetricsDelayer.h>
#include <util/RuntimeProperty.h>

#include <atomic>

namespace util {
class Log;
} // namespace util

namespace agent {

/// Not ready until markReady(true) (the OS information module does so once the host's
/// information is out). The switches are read at every call: turning
/// "debugDisableMetricsDelayerNative" on releases waiting collectors at their next call.
class MetricsDelayerImpl final : public MetricsDelayer {
public:
    /// logFlag is "debugLogMetricsDelayerNative", disableFlag "debugDisableMetricsDelayerNative".
    MetricsDelayerImpl(util::Log* log, util::RuntimeBooleanProperty logFlag,
                       util::RuntimeBooleanProperty disableFlag);

    bool isReady(std::source_location location = std::source_location::current()) override;
    void markReady(bool ready,
                   std::source_location location = std::source_location::current()) override;

private:
    bool logging() const;

    std::atomic<bool> m_isReady{false};
    util::Log* const m_log;
    const util::RuntimeBooleanProperty m_logFlag;
    const util::RuntimeBooleanProperty m_disableFlag;
};

} // namespace agent
