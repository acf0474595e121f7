#pragma once

#include <agent/AgentVersion.h>
#include <agent/supportalert/ISupportAlertBuilderFactory.h>

namespace agent::supportalert {

class SupportAlertBuilderFactory : public ISupportAlertBuilderFactory {
public:
    /// `runtimeConfig` must outlive the factory and its builders.
    SupportAlertBuilderFactory(std::string supportAlertPath, std::string agentType,
                               std::string installerVersion, util::RuntimeConfig& runtimeConfig,
                               util::Log* log, bool agingEnabled);

    /// None while the support alert path is unknown (empty).
    std::unique_ptr<SupportAlertBuilder> create(const std::string& alertName) override;

private:
    std::string m_supportAlertPath;
    std::string m_agentType;
    std::string m_installerVersion;
    util::RuntimeConfig& m_runtimeConfig;
    util::Log* m_log;
    bool m_agingEnabled;
};

/// The installer version as support alerts name it: the major, then ".<minor>" and
/// ".<revision>" when not negative, then ".<label>" when not empty; "-1" for a negative major.
/// The numbers are read as the signed values the installer gave.
std::string installerVersionText(const AgentVersion& version);

} // namespace agent::supportalert
