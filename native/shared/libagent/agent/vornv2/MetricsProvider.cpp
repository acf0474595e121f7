#include <agent/vornv2/MetricsProvider.h>

#include <agent/IAgentModule.h>
#include <vornv2/VornV2Options.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

namespace agent::vornv2 {

MetricsProvider::MetricsProvider(gsl::not_null<IAgentModule*> agent)
    : m_agent(agent), m_log(agent->getLog()),
      m_debugCategories(
          agent->getRuntimeConfig().registerInteger("debugLogVornV2CoreMetricsNative", 0))
{
}

util::Log* MetricsProvider::debugLogFor(std::int32_t bit) const
{
    if ((m_debugCategories.get() & bit) == 0 ||
        !util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        return nullptr;
    }
    return m_log;
}

std::shared_ptr<::vornv2::VornV2Options> MetricsProvider::makeOptions() const
{
    return std::make_shared<::vornv2::VornV2Options>(m_agent->getRuntimeConfig());
}

::vornv2::Resource MetricsProvider::createResource() const
{
    return ::vornv2::Resource(m_log, makeOptions(), ::vornv2::InvalidKeyHandler::normalize,
                              ::vornv2::InvalidDataHandler::normalize);
}

::vornv2::Resource ProcessMetricsProvider::resources() const
{
    return createResource();
}

} // namespace agent::vornv2
