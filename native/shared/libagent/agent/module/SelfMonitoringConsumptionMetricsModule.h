#pragma once

#include <agent/module/Module.h>

#include <cstdint>

namespace agent::module {

/// Reports what the agent itself consumes (CPU, memory) as metrics. So far the agent only holds
/// it in its place among the built-in modules, with its two parameters; its work arrives with
/// its own part of the agent.
class SelfMonitoringConsumptionMetricsModule final : public Module {
public:
    SelfMonitoringConsumptionMetricsModule(std::int32_t first, std::int32_t second) noexcept
        : m_first(first), m_second(second)
    {
    }

    void init(IAgentModule* /*agent*/) override {}

    std::int32_t getFirstParameter() const noexcept { return m_first; }
    std::int32_t getSecondParameter() const noexcept { return m_second; }

private:
    std::int32_t m_first;
    std::int32_t m_second;
};

} // namespace agent::module
