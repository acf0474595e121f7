#include <agent/CorrelationAutosensorStatisticsMessageFactory.h>

#include <correlation/statistics/AutosensorStatistics.h>

#include <util/RuntimeConfig.h>

namespace agent {

CorrelationAutosensorStatisticsMessageFactory::CorrelationAutosensorStatisticsMessageFactory(
    correlation::AutosensorStatistics& statistics, util::RuntimeConfig& config, util::Log& log)
    : m_statistics(&statistics),
      m_logIt(config.registerBoolean("debugLogAutosensorStatisticsNative", false)), m_log(&log)
{
}

communication::DispatchableUniqueMessage
CorrelationAutosensorStatisticsMessageFactory::createAutosensorStatistics(
    communication::MessageAllocator& allocator)
{
    return m_statistics->createAutosensorStatisticsMessage(allocator, m_logIt.get(), *m_log);
}

std::unique_ptr<communication::AutosensorStatisticsMessageFactory>
CorrelationAutosensorStatisticsMessageFactory::create(correlation::AutosensorStatistics* statistics,
                                                      util::RuntimeConfig& config, util::Log& log)
{
    if (statistics == nullptr ||
        !config.registerBoolean("debugEnableAutosensorStatisticsNative", false).get()) {
        return std::make_unique<communication::NoopAutosensorStatisticsMessageFactory>();
    }
    return std::make_unique<CorrelationAutosensorStatisticsMessageFactory>(*statistics, config,
                                                                           log);
}

} // namespace agent
