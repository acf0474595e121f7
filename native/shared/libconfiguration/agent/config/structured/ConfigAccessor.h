#pragma once

#include <cstdint>
#include <string>

namespace agent::config::structured {

/// Read-only lookup of configuration values by path. The out value is written only when the
/// path is found.
class ConfigAccessor {
public:
    virtual ~ConfigAccessor() = default;

    virtual bool tryGetNumber(const std::string& path, std::int64_t& out) = 0;
    virtual bool tryGetBool(const std::string& path, bool& out) = 0;
    virtual bool tryGetString(const std::string& path, std::string& out) = 0;
};

} // namespace agent::config::structured
