#pragma once

#include <string>

namespace agent::config::structured {

class ConfigNodeReference;

/// Told after every update of the hives it is registered with.
class ConfigListener {
public:
    virtual ~ConfigListener() = default;

    virtual void onConfigChanged(const ConfigNodeReference& config) = 0;
    virtual std::string getConfigListenerName() = 0;
};

} // namespace agent::config::structured
