#pragma once

#include <agent/multiprocess/ICommandSender.h>
#include <agent/multiprocess/detail/QueueFailureThrottle.h>
#include <basics/logging/DebugLogger.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace agent::multiprocess {

class CmdQueue;

/// A worker's method registry: each method goes to the companion once (CmdAddMethod) and is
/// then answered from the local cache. Inert until the worker's command queue is set; calls
/// before that are dropped. Any thread.
class WorkerProxyMethodRegistry final : public instrumentation::core::IMethodRegistry,
                                        public ICommandSender {
public:
    using DebugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>;

    explicit WorkerProxyMethodRegistry(DebugLogger debugLogger);

    /// Not owned; null stops forwarding.
    void setCmdQueue(CmdQueue* queue) override;
    /// What a producer may still be inside after the handler that made this proxy went (its
    /// queue, its log): it lives as long as this proxy. Called by the handler's destructor only.
    void keepAlive(std::shared_ptr<const void> part) { m_keptAlive.push_back(std::move(part)); }

    /// Sends a method the cache does not hold yet and caches it once the queue took it; a
    /// refused one stays uncached (a later call tries again) and is warned about at most
    /// every 300 s.
    void addMethod(const instrumentation::core::MethodDescriptorPtr& descriptor) override;
    bool hasMethod(std::uint64_t methodId) override;
    instrumentation::core::MethodDescriptorPtr getMethod(std::uint64_t methodId) override;
    std::uint32_t size() override;
    /// Listeners belong to the companion's registry: nothing to do here.
    void addListener(const void* key, Listener listener) override;
    void removeListener(const void* key) override;

    /// Queues every method cached so far once more, ahead of what waits in the queue, for a
    /// companion that replaced the one they went to; the number queued (a refused one is
    /// warned about as above).
    std::size_t resendAll();

    /// In a forked child, where the calling thread is the only one: a cache that another thread
    /// of the parent was changing when the process forked is left behind (it may be half
    /// changed) for an empty one, whose methods then go to the companion once more.
    void resetAfterFork() noexcept;

private:
    /// Queues one method (ahead: CmdQueue::pushAhead); a failure is counted and, throttled,
    /// logged.
    bool queueMethod(CmdQueue& queue, const instrumentation::core::MethodDescriptorPtr& descriptor,
                     bool ahead);

    DebugLogger m_debugLogger;
    std::atomic<CmdQueue*> m_commandQueue{nullptr};
    // Every use of the cache holds this word, never across a push (the first push starts the
    // worker's threads).
    std::int32_t m_cacheLock = 0;
    std::unique_ptr<instrumentation::core::MethodRegistry> m_cache;
    /// The cached methods in the order they went, for resendAll; under m_cacheLock.
    using Sent = std::vector<instrumentation::core::MethodDescriptorPtr>;
    std::unique_ptr<Sent> m_sent;
    detail::QueueFailureThrottle m_queueFailureThrottle;
    std::vector<std::shared_ptr<const void>> m_keptAlive;
};

} // namespace agent::multiprocess
