#pragma once

#include <ostream>
#include <string>

namespace agent::communication {

/// The certificate files the TLS connections trust, each a path or empty: the agent's own
/// server certificates, the fallback bundle, a custom one, and the proxy's. The configuration
/// works it out; the server connections use it.
struct CaInfoConfiguration {
    std::string defaultServerCAInfo;
    std::string fallbackServerCAInfo;
    std::string customServerCAInfo;
    std::string proxyCAInfo;

    bool operator==(const CaInfoConfiguration&) const = default;
};

/// {defaultServerCAInfo: "…", fallbackServerCAInfo: "…", customServerCAInfo: …, proxyCAInfo: …},
/// the last two shown as optional values: their path, or "none" when empty.
inline std::ostream& operator<<(std::ostream& out, const CaInfoConfiguration& info)
{
    const auto optional = [](const std::string& path) {
        return path.empty() ? std::string("none") : path;
    };
    return out << "{defaultServerCAInfo: \"" << info.defaultServerCAInfo
               << "\", fallbackServerCAInfo: \"" << info.fallbackServerCAInfo
               << "\", customServerCAInfo: " << optional(info.customServerCAInfo)
               << ", proxyCAInfo: " << optional(info.proxyCAInfo) << "}";
}

} // namespace agent::communication
