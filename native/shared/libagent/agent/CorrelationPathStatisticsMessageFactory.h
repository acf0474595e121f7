#pragma once

#include <agent/communication/PathStatisticsMessageFactory.h>

#include <util/RuntimeProperty.h>

#include <memory>

namespace correlation {
class StatisticsCollector;
}

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

/// The path statistics record from the closed traffic-control period of the correlation
/// statistics; with debugLogPathStatisticsNative on (read at every call) the period is also
/// logged at debug.
class CorrelationPathStatisticsMessageFactory final
    : public communication::PathStatisticsMessageFactory {
public:
    /// The collector and the log must outlive the factory; registers the switch.
    CorrelationPathStatisticsMessageFactory(correlation::StatisticsCollector& collector,
                                            util::RuntimeConfig& config, util::Log& log);

    communication::DispatchableUniqueMessage
    createPathStatistics(communication::MessageAllocator& allocator) override;

    /// This factory when there is a collector, else one that makes no record.
    static std::unique_ptr<communication::PathStatisticsMessageFactory>
    create(correlation::StatisticsCollector* collector, util::RuntimeConfig& config,
           util::Log& log);

private:
    correlation::StatisticsCollector* m_collector;
    util::RuntimeBooleanProperty m_logIt;
    util::Log* m_log;
};

} // namespace agent
