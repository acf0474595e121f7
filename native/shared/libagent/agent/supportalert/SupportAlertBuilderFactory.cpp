#include <agent/supportalert/SupportAlertBuilderFactory.h>

namespace agent::supportalert {

SupportAlertBuilderFactory::SupportAlertBuilderFactory(std::string supportAlertPath,
                                                       std::string agentType,
                                                       std::string installerVersion,
                                                       util::RuntimeConfig& runtimeConfig,
                                                       util::Log* log, bool agingEnabled)
    : m_supportAlertPath(std::move(supportAlertPath)), m_agentType(std::move(agentType)),
      m_installerVersion(std::move(installerVersion)), m_runtimeConfig(runtimeConfig), m_log(log),
      m_agingEnabled(agingEnabled)
{
}

std::unique_ptr<SupportAlertBuilder>
SupportAlertBuilderFactory::create(const std::string& alertName)
{
    if (m_supportAlertPath.empty()) {
        return nullptr;
    }
    return std::make_unique<SupportAlertBuilder>(m_supportAlertPath, alertName, m_agingEnabled,
                                                 m_agentType, m_installerVersion, m_runtimeConfig,
                                                 m_log);
}

} // namespace agent::supportalert
