#include <agent/CorrelationPathStatisticsMessageFactory.h>

#include <correlation/statistics/StatisticsCollector.h>

#include <util/RuntimeConfig.h>

namespace agent {

CorrelationPathStatisticsMessageFactory::CorrelationPathStatisticsMessageFactory(
    correlation::StatisticsCollector& collector, util::RuntimeConfig& config, util::Log& log)
    : m_collector(&collector),
      m_logIt(config.registerBoolean("debugLogPathStatisticsNative", false)), m_log(&log)
{
}

communication::DispatchableUniqueMessage
CorrelationPathStatisticsMessageFactory::createPathStatistics(
    communication::MessageAllocator& allocator)
{
    return m_collector->createPathStatisticsMessage(allocator, m_logIt.get(), *m_log);
}

std::unique_ptr<communication::PathStatisticsMessageFactory>
CorrelationPathStatisticsMessageFactory::create(correlation::StatisticsCollector* collector,
                                                util::RuntimeConfig& config, util::Log& log)
{
    if (collector == nullptr) {
        return std::make_unique<communication::NoopPathStatisticsMessageFactory>();
    }
    return std::make_unique<CorrelationPathStatisticsMessageFactory>(*collector, config, log);
}

} // namespace agent
