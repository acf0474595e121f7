/*
 * Computes which capabilities the agent may use and logs changes to that set. update() starts from
 * a fixed set or the current monitoring mode, applies the integer overrides and masks the result
 * with what is switchable or still in effect. The result feeds into the next update, so the
 * outcome depends on earlier calls as well as on the current mode. A spin lock guards the
 * effective set and the logging state.
 */
#include <agent/AgentCapabilityManager.h>

#include <agent/AgentMonitoringMode.h>
#include <agent/detail/AgentMonitoringModeManager.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>

#include <mutex>

namespace agent {

// The effective set starts as the whole supported set, which is what getAllowedCapabilities()
// returns until the first update(). Starting from 0 would lock out every capability that isn't
// switchable.
AgentCapabilityManager::AgentCapabilityManager(
    std::shared_ptr<util::Log> log, const detail::AgentMonitoringModeManager* modeManager,
    util::RuntimeConfig& runtimeConfig, AgentCapabilities supported, AgentCapabilities switchable,
    std::optional<AgentCapabilities> fixedRequested)
    : m_log(std::move(log)), m_modeManager(UTIL_REQUIRE_NOT_NULL(modeManager)),
      fixedRequested(fixedRequested), m_supported(supported), m_switchable(switchable),
      m_effective(supported)
{
    // The default 0 is neutral: it leaves the requested set as it is.
    m_overrides.emplace_back(AgentCapability::CpuSampling,
                             runtimeConfig.registerInteger("agentCapability.cpuSampling", 0));
    m_overrides.emplace_back(
        AgentCapability::AllocationSampling,
        runtimeConfig.registerInteger("agentCapability.allocationSampling", 0));
}

void AgentCapabilityManager::update()
{
    std::lock_guard guard(m_lock);
    AgentCapabilities requested =
        fixedRequested ? *fixedRequested
                       : agent::getAllowedCapabilities(
                             static_cast<AgentMonitoringMode>(m_modeManager->getCurrentMode()));
    // Overrides come after the base set is chosen, so they alter a fixed set too.
    for (const auto& [capability, property] : m_overrides) {
        const int value = property.get();
        if (value > 0) {
            requested |= capabilityBit(capability);
        } else if (value < 0) {
            requested &= ~capabilityBit(capability);
        }
    }
    // With effective 011, switchable 100 and requested 101, the result is 101 & 111 = 101, and the
    // middle bit is gone. A later request for 111 gives 111 & (100 | 101) = 101, so even a
    // positive override can't bring it back.
    m_effective = requested & (m_switchable | m_effective);
    // Called with m_lock held, since it reads m_effective and changes the logging state.
    logChanges(requested);
}

AgentCapabilities AgentCapabilityManager::getAllowedCapabilities() const
{
    std::lock_guard guard(m_lock);
    return m_effective;
}

void AgentCapabilityManager::logChanges(AgentCapabilities requested)
{
    util::Log* log = m_log.get();
    // Returns before any flag is set, so the lines skipped now appear on a later update once the
    // level allows them.
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return;
    }
    if (!supportedLogged) {
        supportedLogged = true;
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "AgentCapabilityManager: supported capabilities: [{}]",
                                capabilitiesToString(m_supported));
    }
    if (!switchableLogged && m_switchable != 0) {
        switchableLogged = true;
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "AgentCapabilityManager: freely-switchable capabilities: [{}]",
                                capabilitiesToString(m_switchable));
    }
    // Limited to supported capabilities, so a request for an unsupported one isn't reported as
    // needing a restart. The line appears only when the set changes, also when it becomes empty
    // again.
    if (const AgentCapabilities disabled = requested & ~m_effective & m_supported;
        disabled != lastDisabledLogged) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "AgentCapabilityManager: capabilities requested but permanently "
                                "disabled (requires restart): [{}]",
                                capabilitiesToString(disabled));
        lastDisabledLogged = disabled;
    }
    if (m_effective != lastEffectiveLogged) {
        util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                "AgentCapabilityManager: effective allowed capabilities: {}",
                                capabilitiesToString(m_effective));
        lastEffectiveLogged = m_effective;
    }
}

} // namespace agent
