#pragma once

#include "EnvironmentTestSupport.h"
#include "LogTestSupport.h"
#include "PathTestSupport.h"
#include "ScratchConfiguration.h"

#include <agent/Configuration.h>
#include <agent/ConfigurationInputs.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace configtest {

// The what() text of whatever the call throws, or "<no throw>".
inline std::string thrownText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no throw>";
}

using logtest::RecordingLog;

// A home directory and inputs for configuration records that keep every directory they
// create below a scratch directory: the home, and the storage and log options pointing there.
class ScratchInstallation : public scratchconfig::ScratchConfiguration {
public:
    /// Arguments that keep the storage, data-storage and log directories in the scratch tree.
    std::map<std::string, std::string> directoryArguments() const { return arguments({}); }

    std::unique_ptr<agent::Configuration> makeRecord(std::shared_ptr<util::Log> log)
    {
        return std::make_unique<agent::Configuration>(agent::copyBootstrapSettings(log, inputs),
                                                      runtimeConfig, nullptr);
    }

    std::shared_ptr<util::RuntimeConfig> runtimeConfig = std::make_shared<util::RuntimeConfig>();
};

} // namespace configtest
