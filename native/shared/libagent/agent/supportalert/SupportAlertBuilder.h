#pragma once

#include <agent/supportalert/ArtifactDirBuilder.h>

#include <string>

namespace agent::supportalert {

/// A support alert below the agent's support alert path: written by writeAlert, after which
/// the base directory keeps only its newest alert directories (with aging enabled:
/// "supportAlertBuilderMaxNumDirectoriesToKeep", default 10; 0 disables it).
class SupportAlertBuilder : public ArtifactDirBuilder {
public:
    SupportAlertBuilder(std::string baseDirectory, std::string alertName, bool agingEnabled,
                        std::string agentType, std::string installerVersion,
                        util::RuntimeConfig& runtimeConfig, util::Log* log);

    /// Stores the alert, then ages the base directory.
    virtual void writeAlert();
    /// "platformInfo: <OS description> <kernel release> <machine>\nbinaryBitness: 64\n".
    virtual std::string getPlatformInfo();

private:
    bool m_agingEnabled;
};

} // namespace agent::supportalert
