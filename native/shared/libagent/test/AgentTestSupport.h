#pragma once

// Agents for the agent core's tests: a bare configuration with a process-group-id result, and
// an agent of the test's type over it, a steady clock and the test's log. Their log files go to
// a temporary directory of the test process: set-up applies the configuration's log settings.

#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <osapi/clocks/ClockChoice.h>
#include <util/AgentLog.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <stdlib.h>
#include <unistd.h>

namespace agenttestsupport {

/// The log directory of the test process's agents, made on first use and removed when the
/// process that made it ends (not by a forked child).
inline const std::string& scratchLogDirectory()
{
    struct Directory {
        Directory()
        {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "zq_agentlog_XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed");
            }
            path = pattern;
        }
        ~Directory()
        {
            if (::getpid() == owner) {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        }
        std::string path;
        pid_t owner = ::getpid();
    };
    static const Directory directory;
    return directory.path;
}

/// Points the configuration's log directory at scratchLogDirectory, and lets its file level
/// keep every line, so that a test log keeps what it kept before set-up.
inline void useScratchLogDirectory(agent::Configuration& configuration)
{
    configuration.detectedPaths.logPath = scratchLogDirectory();
    configuration.logLevelFile = util::Log::LEVEL_FINEST;
}

inline std::shared_ptr<agent::Configuration>
makeBareConfiguration(const std::shared_ptr<util::AgentLog>& log)
{
    agent::BootstrapSettings bootstrap{log, {}};
    bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
    auto configuration = std::make_shared<agent::Configuration>(
        bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
    useScratchLogDirectory(*configuration);
    return configuration;
}

/// A bare configuration of a Python agent of the tenant.
inline std::shared_ptr<agent::Configuration>
makePythonConfiguration(const std::shared_ptr<util::AgentLog>& log, const char* tenant)
{
    auto configuration = makeBareConfiguration(log);
    configuration->baseValues.agentType = agent::AgentType::PYTHON;
    configuration->tenant = tenant;
    return configuration;
}

template <class A = agent::Agent>
std::unique_ptr<A> makeAgentOver(const std::shared_ptr<util::AgentLog>& log,
                                 std::shared_ptr<agent::Configuration> configuration,
                                 const agent::AgentSettings& settings = {})
{
    if (configuration != nullptr && configuration->detectedPaths.logPath.empty()) {
        useScratchLogDirectory(*configuration);
    }
    agent::AgentDependencies dependencies;
    dependencies.log = log;
    dependencies.configuration = std::move(configuration);
    dependencies.timeProvider =
        osapi::clocks::createClock(osapi::clocks::Type::STD_CHRONO_STEADY, nullptr);
    return agent::makeAgent<A>(dependencies, settings);
}

} // namespace agenttestsupport
