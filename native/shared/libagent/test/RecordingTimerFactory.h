#pragma once

// An agent timer factory for tests that makes real, quiet timers over a consumption handler of
// the test's own (an agent that was never set up has none) and records each timer it was asked
// for.

#include <agent/AgentTimerFactory.h>
#include <util/timer/Timer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agenttimertest {

/// Only createTimer makes timers; the other kinds are not made.
class RecordingTimerFactory final : public agent::AgentTimerFactory {
public:
    struct Call {
        std::int64_t periodMicros;
        std::string name;
        apr_pool_t* parentPool;
    };

    RecordingTimerFactory(util::IRuntime& runtime,
                          std::shared_ptr<util::consumption::Handler> handler)
        : AgentTimerFactory(runtime, handler), m_runtime(runtime), m_handler(std::move(handler))
    {
    }

    bool isManaged() const override { return false; }
    std::unique_ptr<util::timer::Timer> createRequestTimer(const util::IClockProvider&,
                                                           std::int64_t, const std::string&,
                                                           apr_pool_t*) override
    {
        return nullptr;
    }
    std::unique_ptr<util::timer::Timer> createManagedTimer(const util::IClockProvider&,
                                                           std::int64_t, const std::string&,
                                                           apr_pool_t*) override
    {
        return nullptr;
    }
    std::unique_ptr<util::timer::Timer> createTimer(const util::IClockProvider& clock,
                                                    std::int64_t periodMicros,
                                                    const std::string& name,
                                                    apr_pool_t* parentPool) override
    {
        calls.push_back({periodMicros, name, parentPool});
        return makeTimer(m_runtime, clock, m_handler, periodMicros * 1000, true, name.c_str(),
                         parentPool, false, nullptr);
    }
    std::unique_ptr<util::timer::Timer> createClockTimer(const util::IClockProvider&, std::int64_t,
                                                         const std::string&, apr_pool_t*) override
    {
        return nullptr;
    }

    std::vector<Call> calls;

private:
    util::IRuntime& m_runtime;
    std::shared_ptr<util::consumption::Handler> m_handler;
};

} // namespace agenttimertest
