#pragma once

#include <string>

namespace agent::config::structured {

class ConfigMapper;
class ConfigNodeReference;

/// Copies the values it cares about from the source into the new configuration on every
/// update of the hives it is registered with.
class ConfigProvider {
public:
    virtual ~ConfigProvider() = default;

    virtual void provideConfig(ConfigMapper& mapper, const ConfigNodeReference& source) = 0;
    virtual std::string getConfigProviderName() = 0;
};

} // namespace agent::config::structured
