#include <util/detail/AprThreadBase.h>

#include <util/AprException.h>
#include <util/IllegalStateException.h>
#include <util/Log.h>
#include <util/ThrowWithLocation.h>
#include <util/detail/SpinLockWord.h>
#include <util/thread/ThreadName.h>

#include <basics/signal/SignalBlock.h>
#include <basics/thread/ThreadId.h>

#include <zq/backoff.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

namespace util::detail {

namespace {

constexpr std::size_t kMinStackSize = 1024 * 1024;
constexpr apr_interval_time_t kJoinPollMicros = 100'000;

// Signals no agent thread may receive: a write to a closed socket or pipe must fail with EPIPE
// in the writer instead of ending the process. Blocked in the creating thread around thread
// creation, so the new thread inherits the mask from its first instruction.
constexpr int kGloballyBlockedSignals[] = {SIGPIPE};

// The host's process-wide signals, which the kernel may hand to any thread that does not block
// them: the host's handler would then run on an agent thread (a server whose SIGINT handler
// calls exit() ran its exit handlers on two threads at once). Agent threads start with them
// blocked; the creating thread gets its own mask back as it was, so that one of them that
// arrived meanwhile is delivered to it, not lost.
constexpr int kHostSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU, SIGWINCH, SIGCONT};

sigset_t hostSignals() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : kHostSignals) {
        sigaddset(&set, signo);
    }
    return set;
}

std::atomic<int> g_runningThreads{0};

std::size_t systemDefaultStackSize() noexcept
{
    static const std::size_t size = [] {
        std::size_t result = 0;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            (void)pthread_attr_getstacksize(&attr, &result);
            (void)pthread_attr_destroy(&attr);
        }
        return result;
    }();
    return size;
}

void checkApr(apr_status_t status)
{
    if (status != APR_SUCCESS) [[unlikely]] {
        UTIL_THROW(AprException(status));
    }
}

} // namespace

AprThreadBase::AprThreadBase(Log* log, std::string name) : m_log(log), m_name(std::move(name)) {}

AprThreadBase::~AprThreadBase() = default;

std::size_t AprThreadBase::stackSizeFor(std::size_t requested, std::size_t systemDefault) noexcept
{
    if (requested != 0 && requested >= kMinStackSize) {
        return requested;
    }
    if (systemDefault >= 1 && systemDefault <= kMinStackSize) {
        return kMinStackSize;
    }
    return 0;
}

int AprThreadBase::getRunningThreadCount() noexcept
{
    return g_runningThreads.load();
}

void AprThreadBase::start(std::size_t stackSize)
{
    apr_threadattr_t* attr = nullptr;
    checkApr(apr_threadattr_create(&attr, m_pool));
    checkApr(apr_threadattr_detach_set(attr, 0));
    const std::size_t size = stackSizeFor(stackSize, systemDefaultStackSize());
    if (size != 0) {
        checkApr(apr_threadattr_stacksize_set(attr, size));
    }

    SpinWordGuard hold(m_startWord);
    if (m_thread.load() != nullptr) {
        UTIL_THROW(IllegalStateException("!m_thread"));
    }
    m_schedulingBase = util::thread::currentSchedulingBase();
    m_scheduling = util::thread::getAgentThreadScheduling();

    bool blocked[std::size(kGloballyBlockedSignals)] = {};
    for (std::size_t i = 0; i < std::size(kGloballyBlockedSignals); ++i) {
        blocked[i] = basics::signal::blockSignal(kGloballyBlockedSignals[i]);
    }
    const sigset_t host = hostSignals();
    sigset_t before;
    const bool hostBlocked = ::pthread_sigmask(SIG_BLOCK, &host, &before) == 0;
    apr_thread_t* thread = nullptr;
    const apr_status_t status = apr_thread_create(&thread, attr, &threadFunc0, this, m_pool);
    if (hostBlocked) {
        (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    // Only what this call blocked is unblocked; a signal raised meanwhile is consumed rather
    // than delivered.
    for (std::size_t i = 0; i < std::size(kGloballyBlockedSignals); ++i) {
        if (blocked[i]) {
            (void)basics::signal::unblockSignal(kGloballyBlockedSignals[i], true);
        }
    }
    checkApr(status);

    m_thread.exchange(thread);
    ++g_runningThreads;
}

void* APR_THREAD_FUNC AprThreadBase::threadFunc0(apr_thread_t* thread, void* data)
{
    auto* self = static_cast<AprThreadBase*>(data);
    {
        SpinWordGuard waitForStart(self->m_startWord);
    }
    self->runBody(thread);
    self->markDone();
    // The thread layer made a pool for this thread; nobody else releases it.
    apr_pool_destroy(apr_thread_pool_get(thread));
    if (self->m_owner.exchange(Owner::FINISHED) == Owner::THREAD) {
        // Detached: nobody joins, so the system releases the thread when it ends, and the
        // object goes now. The thread layer touches neither once this function has returned.
        (void)apr_thread_detach(thread);
        delete self;
    }
    return nullptr;
}

void AprThreadBase::detach(std::unique_ptr<AprThreadBase> self) noexcept
{
    if (!self) {
        return;
    }
    {
        std::lock_guard lock(self->m_logMutex);
        self->m_log = nullptr;
    }
    if (!self->hasThread()) {
        return; // never started, or joined already
    }
    if (self->m_owner.exchange(Owner::THREAD) != Owner::FINISHED) {
        static_cast<void>(self.release()); // the thread deletes it
        return;
    }
    // The body has returned: the thread is ending and the join is brief.
    try {
        self->join0(-1);
    } catch (...) {
    }
}

void AprThreadBase::runBody(apr_thread_t* thread) noexcept
{
    try {
        if (!(isSame(thread) || !hasThread())) {
            UTIL_THROW(IllegalStateException("isSame(t) || !hasThread()"));
        }
        if (!m_name.empty()) {
            try {
                util::thread::setCurrentThreadName(m_name);
            } catch (...) {
            }
            logStartOrExit(true);
        }
        // Before any work: the thread's bursts give way to the application's threads.
        (void)util::thread::applyAgentThreadScheduling(m_schedulingBase, m_scheduling);
        run();
    } catch (...) {
        m_exception = std::current_exception();
    }
    if (!m_name.empty()) {
        logStartOrExit(false);
    }
}

void AprThreadBase::logStartOrExit(bool start) noexcept
{
    std::lock_guard lock(m_logMutex);
    if (!Log::isLoggable(m_log, Log::LEVEL_INFO)) {
        return;
    }
    if (start) {
        Log::logFormatted(m_log, Log::LEVEL_INFO, "Thread '{}' started (kernel thread ID {})",
                          m_name, basics::thread::gettid());
    } else {
        Log::logFormatted(m_log, Log::LEVEL_INFO, "Thread '{}' exiting (kernel thread ID {})...",
                          m_name, basics::thread::gettid());
    }
}

void AprThreadBase::markDone() noexcept
{
    m_done.exchange(true);
    --g_runningThreads;
}

bool AprThreadBase::isSame(apr_thread_t* thread) const noexcept
{
    return m_thread.load() == thread;
}

bool AprThreadBase::hasThread() const noexcept
{
    return m_thread.load() != nullptr;
}

bool AprThreadBase::isDone() const noexcept
{
    return m_done.load();
}

void AprThreadBase::join0(apr_interval_time_t timeoutMicros)
{
    if (timeoutMicros >= 0) {
        apr_interval_time_t left = timeoutMicros;
        while (left > 0 && !isDone()) {
            const apr_interval_time_t step = std::min(left, kJoinPollMicros);
            zq_sleep_us(step);
            left -= step;
        }
        if (!isDone()) {
            UTIL_THROW(AprException(
                "the thread didn't terminate within the specified timeout interval", ETIMEDOUT));
        }
    }
    // Taken out atomically: of two joiners only one gets the handle.
    apr_thread_t* thread = m_thread.exchange(nullptr);
    if (thread == nullptr) {
        UTIL_THROW(IllegalStateException("hasThread()"));
    }
    apr_status_t exitStatus = APR_SUCCESS;
    checkApr(apr_thread_join(&exitStatus, thread));
}

void AprThreadBase::join(apr_interval_time_t timeoutMicros)
{
    if (hasThread()) {
        join0(timeoutMicros);
    }
    if (!isDone()) {
        UTIL_THROW(IllegalStateException("isDone()"));
    }
    if (m_exception) {
        std::rethrow_exception(m_exception);
    }
}

} // namespace util::detail
