/*
 * Forwards each newly instrumented method to the companion and remembers what was forwarded. A
 * registration is looked up in the cache, pushed by queueRegistration(), and recorded in both the
 * cache and the ordered list once the queue has accepted it. resendAll() replays that list through
 * the same push. Cache and list share one spin lock word, which is free during pushes, and
 * resetAfterFork() repairs all three in a forked child.
 */
#include <agent/multiprocess/WorkerProxyDeployedSensors.h>

#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdRegisterInstrumentedMethod.h>
#include <agent/multiprocess/CommandLog.h>
#include <agent/multiprocess/detail/ResendSnapshot.h>
#include <util/detail/SpinLockWord.h>

#include <memory>
#include <utility>

namespace agent::multiprocess {

WorkerProxyDeployedSensors::WorkerProxyDeployedSensors(util::Log* log,
                                                       util::RuntimeBooleanProperty debugSwitch)
    : m_log(log), m_debugSwitch(std::move(debugSwitch)),
      m_cache(std::make_unique<instrumentation::core::DeployedSensors>()),
      m_sent(std::make_unique<Sent>())
{
}

void WorkerProxyDeployedSensors::setCmdQueue(CmdQueue* queue)
{
    m_commandQueue.store(queue, std::memory_order_release);
}

void WorkerProxyDeployedSensors::registerInstrumentedMethod(
    std::uint64_t methodId, const std::set<std::string>& sensorNames)
{
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    // Nothing is recorded here, so the same method is still sent if it is registered again once a
    // queue is set.
    if (queue == nullptr) {
        return;
    }
    bool cached = false;
    {
        const util::detail::SpinWordGuard guard(m_cacheLock);
        // The method id alone decides: a later call with other sensor names for a recorded id
        // sends nothing.
        cached = m_cache->isRegistered(methodId);
    }
    if (cached) {
        commandlog::debug(m_debugSwitch.get() ? m_log : nullptr,
                          "WorkerProxyDeployedSensors: Already cached (not sending) "
                          "Method(Mid={:#010x})",
                          methodId);
        return;
    }
    // Recording comes after the push, so a refused method stays unknown to the cache and a later
    // call tries it again.
    if (!queueRegistration(*queue, methodId, sensorNames, false)) {
        return;
    }
    const util::detail::SpinWordGuard guard(m_cacheLock);
    m_cache->registerInstrumentedMethod(methodId, sensorNames);
    m_sent->emplace_back(methodId, sensorNames);
}

bool WorkerProxyDeployedSensors::queueRegistration(CmdQueue& queue, std::uint64_t methodId,
                                                   const std::set<std::string>& sensorNames,
                                                   bool ahead)
{
    auto event = std::make_unique<CmdRegisterInstrumentedMethod::Event>(methodId, sensorNames);
    if (ahead ? queue.pushAhead(std::move(event)) : queue.push(std::move(event))) {
        return true;
    }
    // Zero means that no warning is due. The first failure reports 1; if 41 more follow within the
    // interval they stay silent, and the next one after it reports 42.
    if (const std::uint64_t failures = m_queueFailureThrottle.onFailure(); failures != 0) {
        commandlog::warning(
            m_log,
            "WorkerProxyDeployedSensors: failed to queue {} CmdRegisterInstrumentedMethod(s)",
            failures);
    }
    return false;
}

std::size_t WorkerProxyDeployedSensors::resendAll()
{
    CmdQueue* queue = m_commandQueue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        return 0;
    }
    // The list itself is not changed, so a registration refused now is still there for the next
    // resend.
    return detail::resendSnapshot(m_cacheLock, *m_sent, [&](const auto& registration) {
        return queueRegistration(*queue, registration.first, registration.second, true);
    });
}

void WorkerProxyDeployedSensors::resetAfterFork() noexcept
{
    // A free word means that no thread was inside the cache at the fork, so the contents are whole
    // and stay.
    if (std::atomic_ref<std::int32_t>(m_cacheLock).load() == 0) {
        return;
    }
    try {
        // Both replacements are allocated before the old objects are let go, so a failed
        // allocation leaves the old pair in place. release() skips the destructors, which would
        // walk containers that may be half changed.
        auto fresh = std::make_unique<instrumentation::core::DeployedSensors>();
        auto freshSent = std::make_unique<Sent>();
        (void)m_cache.release();
        (void)m_sent.release();
        m_cache = std::move(fresh);
        m_sent = std::move(freshSent);
    } catch (...) {
        // Out of memory: the half-changed cache stays; answers may be wrong, nothing hangs.
    }
    // Reached after a failed allocation too. The thread that held the word does not exist in the
    // child, so without this the next guard would spin forever.
    util::detail::spinLockRelease(m_cacheLock);
}

} // namespace agent::multiprocess
