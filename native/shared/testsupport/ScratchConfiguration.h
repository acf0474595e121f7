#pragma once

// Agent configurations for tests of the layers above the configuration: a scratch home, and
// the storage, data and log directories below the scratch directory, built through the
// configuration builder with the test's own option values (agent-argument order 13).

#include "PathTestSupport.h"

#include <agent/Configuration.h>
#include <agent/ConfigurationBuilder.h>
#include <agent/ConfigurationInputs.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace scratchconfig {

class ScratchConfiguration {
public:
    ScratchConfiguration()
    {
        std::filesystem::create_directories(home + "/agent/lib64");
        inputs.basePaths.homePath = home;
        inputs.basePaths.agentPath = home + "/agent/lib64/libsorbanix.so";
        inputs.agentType = agent::AgentType::PYTHON;
        inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        inputs.processAgentConfigPath = scratch / "config/zemboagentproc.conf";
    }

    /// The storage, data and log options in the scratch tree, and the values given.
    std::map<std::string, std::string>
    arguments(const std::map<std::string, std::string>& values) const
    {
        std::map<std::string, std::string> all = {{"storage", scratch / "storage"},
                                                  {"logDir", scratch / "logs"},
                                                  {"dataStorage", scratch / "data"}};
        for (const auto& [name, value] : values) {
            all[name] = value;
        }
        return all;
    }

    /// Marks the process-group-id result as that of a standalone process.
    ScratchConfiguration& standalone(bool on = true)
    {
        inputs.processGroupIdResult->standalone = on ? 1 : 0;
        return *this;
    }

    std::shared_ptr<agent::Configuration>
    build(std::shared_ptr<util::Log> log, const std::map<std::string, std::string>& values = {},
          std::shared_ptr<util::RuntimeConfig> runtimeConfig =
              std::make_shared<util::RuntimeConfig>())
    {
        agent::ConfigurationBuilder builder(std::move(log), inputs);
        builder.addArgumentMap(13, arguments(values));
        return builder.build(std::move(runtimeConfig));
    }

    pathtest::ScratchDirectory scratch;
    std::string home = scratch / "home";
    agent::ConfigurationInputs inputs;
};

} // namespace scratchconfig
