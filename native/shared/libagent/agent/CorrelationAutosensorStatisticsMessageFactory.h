#pragma once

#include <agent/communication/AutosensorStatisticsMessageFactory.h>

#include <util/RuntimeProperty.h>

#include <memory>

namespace correlation {
class AutosensorStatistics;
}

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

/// The autosensor statistics record from the closed period of the sampler's statistics; with
/// debugLogAutosensorStatisticsNative on (read at every call) the period is also logged at
/// debug.
class CorrelationAutosensorStatisticsMessageFactory final
    : public communication::AutosensorStatisticsMessageFactory {
public:
    /// The statistics and the log must outlive the factory; registers the switch.
    CorrelationAutosensorStatisticsMessageFactory(correlation::AutosensorStatistics& statistics,
                                                  util::RuntimeConfig& config, util::Log& log);

    communication::DispatchableUniqueMessage
    createAutosensorStatistics(communication::MessageAllocator& allocator) override;

    /// This factory when there are statistics and debugEnableAutosensorStatisticsNative is on
    /// now, else one that makes no record; a later change of the switch needs a new factory.
    static std::unique_ptr<communication::AutosensorStatisticsMessageFactory>
    create(correlation::AutosensorStatistics* statistics, util::RuntimeConfig& config,
           util::Log& log);

private:
    correlation::AutosensorStatistics* m_statistics;
    util::RuntimeBooleanProperty m_logIt;
    util::Log* m_log;
};

} // namespace agent
