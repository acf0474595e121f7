/*
 * Keeps a worker's local method registry and passes each new method on to the companion.
 * addMethod() checks the cache, pushes through queueMethod(), then stores the descriptor in the
 * cache and in the ordered list that resendAll() replays. Lookups are answered from the cache and
 * never ask the companion. One spin lock word guards cache and list, and it must be free while a
 * push runs, since a push may block.
 */
#include <agent/multiprocess/WorkerProxyMethodRegistry.h>

#include <agent/multiprocess/CmdAddMethod.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/detail/ResendSnapshot.h>
#include <util/detail/SpinLockWord.h>

#include <memory>
#include <utility>

namespace agent::multiprocess {

WorkerProxyMethodRegistry::WorkerProxyMethodRegistry(DebugLogger debugLogger)
    : m_debugLogger(std::move(debugLogger)),
      m_cache(std::make_unique<instrumentation::core::MethodRegistry>()),
      m_sent(std::make_unique<Sent>())
{
}

void WorkerProxyMethodRegistry::setCmdQueue(CmdQueue* queue)
{
    // Pairs with the acquire loads in addMethod() and resendAll(), which then see a fully built
    // queue.
    m_commandQueue.store(queue, std::memory_order_release);
}

void WorkerProxyMethodRegistry::addMethod(
    const instrumentation::core::MethodDescriptorPtr& descriptor)
{
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    if (queue == nullptr || descriptor == nullptr) {
        return;
    }
    util::Log* log = m_debugLogger.getLog();
    bool cached = false;
    std::uint32_t size = 0;
    {
        const util::detail::SpinWordGuard guard(m_cacheLock);
        cached = m_cache->hasMethod(descriptor->getMethodId());
        // Read before the method is added, so the "CACHING" line below shows the count without it:
        // the first method logs MR-size=0.
        size = m_cache->size();
    }
    if (cached) {
        // Checked before the call because the descriptor's text would otherwise be built for a
        // line that is not logged.
        if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
            commandlog::debug(log,
                              "WorkerProxyMethodRegistry: Already cached (NOT_SENDING to "
                              "companion) MR-size={}, {}",
                              size, instrumentation::core::formatMethodDescriptor(descriptor));
        }
        return;
    }
    // A refusal leaves before the cache is touched; caching first would make later calls take the
    // method for sent.
    if (!queueMethod(*queue, descriptor, false)) {
        return;
    }
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        commandlog::debug(log,
                          "WorkerProxyMethodRegistry: CACHING, sending to companion MR-size={}, {}",
                          size, instrumentation::core::formatMethodDescriptor(descriptor));
    }
    // Cache and list change under one guard, so a resend copies a list that matches what the cache
    // reports as sent.
    const util::detail::SpinWordGuard guard(m_cacheLock);
    m_cache->addMethod(descriptor);
    m_sent->push_back(descriptor);
}

bool WorkerProxyMethodRegistry::queueMethod(
    CmdQueue& queue, const instrumentation::core::MethodDescriptorPtr& descriptor, bool ahead)
{
    auto event = std::make_unique<CmdAddMethod::Event>(descriptor);
    // Just the chosen branch is evaluated, so the event is moved from once.
    if (ahead ? queue.pushAhead(std::move(event)) : queue.push(std::move(event))) {
        return true;
    }
    if (const std::uint64_t failures = m_queueFailureThrottle.onFailure(); failures != 0) {
        commandlog::warning(m_debugLogger.getUngatedLog(),
                            "WorkerProxyMethodRegistry: failed to queue {} CmdAddMethod(s)",
                            failures);
    }
    return false;
}

std::size_t WorkerProxyMethodRegistry::resendAll()
{
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        return 0;
    }
    // Goes straight to queueMethod(), because addMethod() would find every one of these methods
    // cached and send none.
    return detail::resendSnapshot(m_cacheLock, *m_sent, [&](const auto& descriptor) {
        return queueMethod(*queue, descriptor, true);
    });
}

bool WorkerProxyMethodRegistry::hasMethod(std::uint64_t methodId)
{
    // False also for a method that was refused by the queue or added while there was none, since
    // neither reaches the cache.
    const util::detail::SpinWordGuard guard(m_cacheLock);
    return m_cache->hasMethod(methodId);
}

instrumentation::core::MethodDescriptorPtr
WorkerProxyMethodRegistry::getMethod(std::uint64_t methodId)
{
    const util::detail::SpinWordGuard guard(m_cacheLock);
    return m_cache->getMethod(methodId);
}

std::uint32_t WorkerProxyMethodRegistry::size()
{
    // Counts the methods this process has cached, not those the companion knows from other
    // workers.
    const util::detail::SpinWordGuard guard(m_cacheLock);
    return m_cache->size();
}

void WorkerProxyMethodRegistry::addListener(const void* /*key*/, Listener /*listener*/) {}

void WorkerProxyMethodRegistry::removeListener(const void* /*key*/) {}

void WorkerProxyMethodRegistry::resetAfterFork() noexcept
{
    // A held word in the child belongs to a thread that was not copied by the fork; a free one
    // means that the cache is whole and can be kept.
    if (std::atomic_ref<std::int32_t>(m_cacheLock).load() == 0) {
        return;
    }
    // Allocates both objects first, so that an exception cannot leave a new cache beside an old
    // list. The old ones are released without being destroyed, as their destructors could stumble
    // over a half-finished change.
    try {
        auto fresh = std::make_unique<instrumentation::core::MethodRegistry>();
        auto freshSent = std::make_unique<Sent>();
        (void)m_cache.release();
        (void)m_sent.release();
        m_cache = std::move(fresh);
        m_sent = std::move(freshSent);
    } catch (...) {
        // Out of memory: the half-changed cache stays; answers may be wrong, nothing hangs.
    }
    // Must run on the failure path as well, or the next lookup in the child would wait for an
    // owner that is gone.
    util::detail::spinLockRelease(m_cacheLock);
}

} // namespace agent::multiprocess
