#pragma once

#include <agent/AgentMonitoringMode.h>
#include <util/SpinLock.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::detail {

/// Settles the monitoring mode from its sources (server, environment, container configuration,
/// process agent configuration, then a limiting option) and afterwards accepts changes only
/// towards fewer features: from FULL to either reduced mode, and from cloud infrastructure
/// monitoring to discovery.
class AgentMonitoringModeManager {
public:
    /// Where the manager reads its sources; each answer is empty when the source gives none.
    class InputAccessor {
    public:
        virtual ~InputAccessor() = default;
        virtual std::optional<std::string> getLimitMode() const = 0;
        virtual std::optional<std::uint32_t> getModeFromServer() const = 0;
        virtual std::optional<std::string> getModeFromEnvironment() const = 0;
        virtual std::optional<std::string> getModeFromContainerConf() const = 0;
        virtual std::optional<std::string> getModeFromProcessAgentConf() const = 0;
    };

    /// A manager that is not enabled stays FULL whatever the sources say.
    AgentMonitoringModeManager(std::shared_ptr<util::Log> log, bool enabled);

    void update(const InputAccessor& inputs);

    /// Whether the sources decide the mode at all (else it stays FULL).
    bool isEnabled() const noexcept { return m_enabled; }

    std::uint32_t getCurrentMode() const noexcept
    {
        return currentMode.load(std::memory_order_acquire);
    }

    /// Whether an update has settled the mode; before it, getCurrentMode is only the default.
    bool isModeDetermined() const noexcept { return m_initialised.load(std::memory_order_acquire); }

    /// Forked child only: see util::SpinLock::resetAfterFork.
    void resetAfterFork() noexcept { m_lock.resetAfterFork(); }

private:
    std::uint32_t determineBaseMode(const InputAccessor& inputs) const;
    std::uint32_t determineMode(const InputAccessor& inputs) const;
    void logAllowedCapabilities(std::uint32_t mode) const;

    std::shared_ptr<util::Log> m_log;
    const bool m_enabled;
    util::SpinLock m_lock;
    std::atomic<bool> m_initialised{false};
    std::atomic<std::uint32_t> currentMode{static_cast<std::uint32_t>(AgentMonitoringMode::FULL)};
    std::atomic<std::uint32_t> lastIgnoredMode{0};
};

} // namespace agent::detail
