#include <agent/CAInfoConfig.h>

#include <fmt/format.h>

namespace agent {

std::string describeCAInfoConfig(const CAInfoConfig& config)
{
    const auto optional = [](const std::string& path) {
        return path.empty() ? std::string("<none>") : "\"" + path + "\"";
    };
    return fmt::format("{{ defaultServerCAInfo: \"{}\", fallbackServerCAInfo: \"{}\", "
                       "customServerCAInfo: {}, proxyCAInfo: {} }}",
                       config.defaultServerCAInfo, config.fallbackServerCAInfo,
                       optional(config.customServerCAInfo), optional(config.proxyCAInfo));
}

} // namespace agent
