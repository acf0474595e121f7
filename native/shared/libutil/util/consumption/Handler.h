#pragma once

#include <osapi/profiler/IProfiler.h>
#include <util/consumption/IVisitable.h>

#include <memory>

namespace osapi {
class InfoBase;
} // namespace osapi

namespace util {
class RuntimeConfig;
} // namespace util

namespace util::consumption {

class ScopeHandler;
class ThreadHandler;
struct Info;

/// The agent's CPU self-monitoring: scopes of code measured through the profiler interface,
/// the agent's registered threads, and the process as a whole. How much is measured follows
/// the runtime property "optionSelfMonitoringConsumptionLevelNative", read at every use.
class Handler final : public IVisitable, public osapi::profiler::IProfiler {
public:
    /// The width that dumps give to consumer labels.
    static constexpr int labelWidth = 48;

    /// `osInfo` (copied; null takes a default one) reads the CPU times.
    Handler(RuntimeConfig& config, const osapi::InfoBase* osInfo);
    ~Handler() override;

    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    std::unique_ptr<osapi::profiler::IScope> createScope(const char* name) override;

    /// Visits the scopes, then the threads, then (at any level) the process; returns the
    /// number of scopes plus the number of threads.
    std::int64_t accept(IVisitor& visitor) override;

    ScopeHandler& getScopeHandler() noexcept;
    const std::shared_ptr<ThreadHandler>& getThreadHandler() const noexcept;
    const Info& getProcessInfo() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace util::consumption
