#pragma once

#include <agent/AgentCapability.h>
#include <util/RuntimeProperty.h>
#include <util/SpinLock.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

namespace detail {
class AgentMonitoringModeManager;
} // namespace detail

/// The capabilities the agent may use: those of the monitoring mode (or a fixed set), adjusted
/// by the runtime overrides, limited to what was allowed before. A capability that is not
/// freely switchable is never regained once withdrawn: what it started (sensors, threads) may
/// not be restartable in a running process.
class AgentCapabilityManager {
public:
    /// The mode manager must outlive this manager; null throws util::IllegalArgumentException.
    AgentCapabilityManager(std::shared_ptr<util::Log> log,
                           const detail::AgentMonitoringModeManager* modeManager,
                           util::RuntimeConfig& runtimeConfig, AgentCapabilities supported,
                           AgentCapabilities switchable,
                           std::optional<AgentCapabilities> fixedRequested = std::nullopt);

    /// Recomputes the allowed set from the mode manager's current mode; run after its update.
    void update();

    AgentCapabilities getAllowedCapabilities() const;

    /// Forked child only: see util::SpinLock::resetAfterFork.
    void resetAfterFork() noexcept { m_lock.resetAfterFork(); }

private:
    void logChanges(AgentCapabilities requested);

    std::shared_ptr<util::Log> m_log;
    const detail::AgentMonitoringModeManager* m_modeManager;
    std::optional<AgentCapabilities> fixedRequested;
    /// Runtime integers that force a capability on (> 0) or off (< 0).
    std::vector<std::pair<AgentCapability, util::RuntimeIntegerProperty>> m_overrides;
    mutable util::SpinLock m_lock;
    const AgentCapabilities m_supported;
    const AgentCapabilities m_switchable;
    AgentCapabilities m_effective;
    bool switchableLogged = false;
    bool supportedLogged = false;
    AgentCapabilities lastEffectiveLogged = 0;
    AgentCapabilities lastDisabledLogged = 0;
};

} // namespace agent
