#pragma once

#include <osapi/profiler/IScope.h>

#include <cstdint>

namespace util::consumption {

class ScopeCounters;

/// One execution of a scope, measured as deeply as the scope's level says when it starts;
/// destroying it adds the execution to the scope's counters. Same thread for both ends.
class ScopeMonitor final : public osapi::profiler::IScope {
public:
    explicit ScopeMonitor(ScopeCounters& counters) noexcept;
    ~ScopeMonitor() override;

    ScopeMonitor(const ScopeMonitor&) = delete;
    ScopeMonitor& operator=(const ScopeMonitor&) = delete;

private:
    std::int32_t m_mode;
    ScopeCounters& m_counters;
    std::int64_t m_startUser = 0;
    std::int64_t m_startSystem = 0;
    std::int64_t m_startSteady = 0;
};

} // namespace util::consumption
