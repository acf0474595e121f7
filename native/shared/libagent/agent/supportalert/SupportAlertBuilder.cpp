/*
 * Adds aging to the directory writing of the base class: writeAlert stores first and then trims
 * the base directory. The number of directories to keep comes from the runtime configuration the
 * base class holds.
 */
#include <agent/supportalert/SupportAlertBuilder.h>

#include <osapi/Info.h>
#include <util/Directory.h>
#include <util/RuntimeConfig.h>

namespace agent::supportalert {

SupportAlertBuilder::SupportAlertBuilder(std::string baseDirectory, std::string alertName,
                                         bool agingEnabled, std::string agentType,
                                         std::string installerVersion,
                                         util::RuntimeConfig& runtimeConfig, util::Log* log)
    : ArtifactDirBuilder(std::move(baseDirectory), std::move(alertName), std::move(agentType),
                         std::move(installerVersion), runtimeConfig, log),
      m_agingEnabled(agingEnabled)
{
}

void SupportAlertBuilder::writeAlert()
{
    storeAlert();
    // Without aging, old alert directories stay untouched and the setting below is not even
    // registered.
    if (!m_agingEnabled) {
        return;
    }
    const int keep =
        m_runtimeConfig.registerInteger("supportAlertBuilderMaxNumDirectoriesToKeep", 10).get();
    // Zero and negative values both skip aging; the test also keeps a value such as -1 from
    // becoming a huge unsigned count in the cast.
    if (keep > 0) {
        util::ageOldestDirectories(m_baseDirectory, static_cast<std::uint64_t>(keep),
                                   debugEnabled() ? m_log : nullptr);
    }
}

std::string SupportAlertBuilder::getPlatformInfo()
{
    osapi::Info info;
    osapi::info::OsVersion version;
    (void)info.systemOsVersion(version);
    return "platformInfo: " + version.description + " " + version.kernelRelease + " " +
           version.architecture + "\nbinaryBitness: 64\n";
}

} // namespace agent::supportalert
