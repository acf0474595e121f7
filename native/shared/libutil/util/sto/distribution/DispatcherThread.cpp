#include <util/sto/distribution/DispatcherThread.h>

#include <util/AprException.h>
#include <util/BaseException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/sto/distribution/DispatcherNode.h>

#include <mutex>
#include <utility>

namespace util::sto::distribution {

DispatcherThread::DispatcherThread(Log* log, bool start)
    : m_log(log), m_creatorPid(::getpid()), m_sync(std::make_unique<Sync>())
{
    const apr_status_t status = ::apr_thread_cond_create(&m_sync->condition, m_sync->pool);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
    if (start) {
        this->start();
    }
}

DispatcherThread::~DispatcherThread()
{
    if (!inCreatingProcess()) {
        // The worker belongs to the parent: neither joined nor its objects destroyed here.
        (void)m_thread.release();
        (void)m_sync.release();
        return;
    }
    try {
        stop();
    } catch (...) {
    }
    // Whatever stop could not end is joined here, before the condition and mutex go.
    m_thread.reset();
}

void DispatcherThread::start()
{
    if (m_running.load()) {
        UTIL_THROW(BaseException("dispatcher thread is already running"));
    }
    m_running.store(true);
    try {
        m_thread = std::make_unique<thread::ThreadWithResult<void>>(
            thread::AgentThreadAttributes{m_log, "stodispatcher", 0}, &DispatcherThread::run, this);
    } catch (...) {
        m_running.store(false);
        throw;
    }
}

void DispatcherThread::stop()
{
    if (!m_running.load() || !m_thread || !inCreatingProcess()) {
        return;
    }
    // Cleared before the mutex is taken, so that a worker busy with deliveries sees it after
    // the current one instead of keeping the mutex from this call. The signal is given under
    // the mutex: a worker that read the flag still set is then already waiting for it.
    m_running.store(false);
    {
        std::lock_guard lock(m_sync->mutex);
        const apr_status_t status = ::apr_thread_cond_signal(m_sync->condition);
        if (status != APR_SUCCESS) {
            UTIL_THROW(AprException(status));
        }
    }
    m_thread.reset(); // waits for the worker
}

std::size_t DispatcherThread::registerNode(DispatcherNode* node)
{
    std::lock_guard lock(m_sync->mutex);
    m_registrations.push_back({node, 0});
    return m_registrations.size() - 1;
}

void DispatcherThread::unregisterNode(std::size_t index)
{
    if (!inCreatingProcess()) {
        return; // never delivers here
    }
    std::lock_guard lock(m_sync->mutex);
    UTIL_REQUIRE_ARGUMENT(index < m_registrations.size());
    m_registrations[index] = {nullptr, 0};
}

void DispatcherThread::signal(size_t index)
{
    if (!inCreatingProcess()) {
        return;
    }
    std::lock_guard lock(m_sync->mutex);
    UTIL_REQUIRE_ARGUMENT(index < m_registrations.size());
    ++m_registrations[index].pending;
    const apr_status_t status = ::apr_thread_cond_signal(m_sync->condition);
    if (status != APR_SUCCESS) {
        UTIL_THROW(AprException(status));
    }
}

void DispatcherThread::run()
{
    try {
        work();
    } catch (...) {
        Log::logUnexpectedException(m_log, "sto DispatcherThread worker");
    }
}

void DispatcherThread::work()
{
    while (m_running.load()) {
        std::size_t slots = 0;
        {
            std::lock_guard lock(m_sync->mutex);
            slots = m_registrations.size();
        }
        for (std::size_t index = 0; index < slots; ++index) {
            std::lock_guard lock(m_sync->mutex);
            Registration& slot = m_registrations[index];
            if (slot.pending > 0) {
                --slot.pending;
                if (slot.node != nullptr) {
                    slot.node->dispatchOne();
                }
            }
        }

        std::lock_guard lock(m_sync->mutex);
        if (!m_running.load()) {
            return;
        }
        std::size_t pending = 0;
        for (const Registration& slot : m_registrations) {
            pending += slot.pending;
        }
        if (pending == 0) {
            apr_status_t status;
            do {
                status = ::apr_thread_cond_wait(m_sync->condition, m_sync->mutex.aprMutex());
            } while (APR_STATUS_IS_EINTR(status));
        }
    }
}

} // namespace util::sto::distribution
