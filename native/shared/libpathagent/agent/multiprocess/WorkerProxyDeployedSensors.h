#pragma once

#include <agent/multiprocess/ICommandSender.h>
#include <agent/multiprocess/detail/QueueFailureThrottle.h>
#include <instrumentation/core/DeployedSensors.h>
#include <instrumentation/core/IDeployedSensors.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class CmdQueue;

/// A worker's record of deployed sensors: each instrumented method goes to the companion once
/// (CmdRegisterInstrumentedMethod). Inert until the worker's command queue is set. Any thread.
class WorkerProxyDeployedSensors final : public instrumentation::core::IDeployedSensors,
                                         public ICommandSender {
public:
    /// The log takes the debug lines while the switch is on, and the warnings.
    WorkerProxyDeployedSensors(util::Log* log, util::RuntimeBooleanProperty debugSwitch);

    void setCmdQueue(CmdQueue* queue) override;
    /// What a producer may still be inside after the handler that made this proxy went (its
    /// queue, its log): it lives as long as this proxy. Called by the handler's destructor only.
    void keepAlive(std::shared_ptr<const void> part) { m_keptAlive.push_back(std::move(part)); }

    /// Sends a method not sent before and records it once the queue took it; a refused one
    /// stays unrecorded and is warned about at most every 300 s.
    void registerInstrumentedMethod(std::uint64_t methodId,
                                    const std::set<std::string>& sensorNames) override;

    /// Queues every method recorded so far once more, ahead of what waits in the queue, for a
    /// companion that replaced the one they went to; the number queued (a refused one is
    /// warned about as above).
    std::size_t resendAll();

    /// As the method registry proxy's.
    void resetAfterFork() noexcept;

private:
    /// Queues one registration; a failure is counted and, throttled, logged.
    bool queueRegistration(CmdQueue& queue, std::uint64_t methodId,
                           const std::set<std::string>& sensorNames, bool ahead);

    util::Log* m_log;
    util::RuntimeBooleanProperty m_debugSwitch;
    std::atomic<CmdQueue*> m_commandQueue{nullptr};
    std::int32_t m_cacheLock = 0;
    std::unique_ptr<instrumentation::core::DeployedSensors> m_cache;
    /// What went to the companion, in order, for resendAll; under m_cacheLock.
    using Sent = std::vector<std::pair<std::uint64_t, std::set<std::string>>>;
    std::unique_ptr<Sent> m_sent;
    detail::QueueFailureThrottle m_queueFailureThrottle;
    std::vector<std::shared_ptr<const void>> m_keptAlive;
};

} // namespace agent::multiprocess
