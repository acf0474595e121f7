/*
 * Keeps the settings that all alerts of an agent share and passes copies of them to each new
 * builder, so that callers supply only the alert name. A separate function turns the numeric
 * version and its label into the text form used for the installer version.
 */
#include <agent/supportalert/SupportAlertBuilderFactory.h>

#include <fmt/format.h>

#include <cstdint>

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
    // Without a base directory there is nowhere to write, so callers have to expect a null
    // builder.
    if (m_supportAlertPath.empty()) {
        return nullptr;
    }
    return std::make_unique<SupportAlertBuilder>(m_supportAlertPath, alertName, m_agingEnabled,
                                                 m_agentType, m_installerVersion, m_runtimeConfig,
                                                 m_log);
}

std::string installerVersionText(const AgentVersion& version)
{
    // The cast brings back the sign: a field holding 0xFFFFFFFF reads as -1, which counts as not
    // set.
    const auto major = static_cast<std::int32_t>(version.major);
    if (major < 0) {
        return "-1";
    }
    std::string text = std::to_string(major);
    // Minor and revision are tested independently: 1, 2, -1 with label "x" gives "1.2.x", while 1,
    // -1, 3 gives "1.3".
    if (const auto minor = static_cast<std::int32_t>(version.minor); minor >= 0) {
        fmt::format_to(std::back_inserter(text), ".{}", minor);
    }
    if (const auto revision = static_cast<std::int32_t>(version.revision); revision >= 0) {
        fmt::format_to(std::back_inserter(text), ".{}", revision);
    }
    if (version.text.has_value() && !version.text->empty()) {
        text += '.';
        text += *version.text;
    }
    return text;
}

} // namespace agent::supportalert
