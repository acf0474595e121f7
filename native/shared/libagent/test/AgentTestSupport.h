#pragma once

// Agents for the agent core's tests: a bare configuration with a process-group-id result, and
// an agent of the test's type over it, a steady clock and the test's log.

#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <osapi/clocks/ClockChoice.h>
#include <util/AgentLog.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <memory>

namespace agenttestsupport {

inline std::shared_ptr<agent::Configuration>
makeBareConfiguration(const std::shared_ptr<util::AgentLog>& log)
{
    agent::BootstrapSettings bootstrap{log, {}};
    bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
    return std::make_shared<agent::Configuration>(
        bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
}

template <class A = agent::Agent>
std::unique_ptr<A> makeAgentOver(const std::shared_ptr<util::AgentLog>& log,
                                 std::shared_ptr<agent::Configuration> configuration,
                                 const agent::AgentSettings& settings = {})
{
    agent::AgentDependencies dependencies;
    dependencies.log = log;
    dependencies.configuration = std::move(configuration);
    dependencies.timeProvider =
        osapi::clocks::createClock(osapi::clocks::Type::STD_CHRONO_STEADY, nullptr);
    return std::make_unique<A>(dependencies, settings);
}

} // namespace agenttestsupport
