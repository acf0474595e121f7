#include <util/http/CurlPerformPass.h>

#include <util/InFlightGate.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace util::http {

namespace {

util::InFlightGate g_performs;

// A perform is a short step (the waiting happens in the poll beside it), but on a crowded
// machine its thread may wait a good part of a second for a CPU, and a fork that goes ahead
// meanwhile may leave its child a locale lock held for ever. Only a thread that never runs
// again (stopped, or a callback that hangs) holds a fork up this long.
constexpr std::chrono::milliseconds kPerformBound{5000};

std::atomic<std::uint64_t> g_forksPastPerforms{0};

void closeForFork() noexcept
{
    if (!g_performs.closeAndWait(std::chrono::steady_clock::now() + kPerformBound)) {
        g_forksPastPerforms.fetch_add(1, std::memory_order_relaxed);
    }
}

void reopenInParent() noexcept
{
    g_performs.reopen();
}

void reopenInChild() noexcept
{
    g_performs.forgetUsersAfterFork();
    g_performs.reopen();
}

} // namespace

std::chrono::milliseconds performBoundAtFork() noexcept
{
    return kPerformBound;
}

std::uint64_t forksPastRunningPerforms() noexcept
{
    return g_forksPastPerforms.load(std::memory_order_relaxed);
}

void installCurlPerformForkHandler() noexcept
{
    static const bool installed =
        ::pthread_atfork(&closeForFork, &reopenInParent, &reopenInChild) == 0;
    static_cast<void>(installed);
}

namespace {

bool enterAfterInstalling() noexcept
{
    installCurlPerformForkHandler();
    return g_performs.tryEnter();
}

} // namespace

CurlPerformPass::CurlPerformPass() noexcept : m_entered(enterAfterInstalling()) {}

CurlPerformPass::~CurlPerformPass()
{
    if (m_entered) {
        g_performs.leave();
    }
}

std::optional<CURLMcode> performInPass(CURLM* multi, int& running) noexcept
{
    const CurlPerformPass pass;
    if (!pass.entered()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::nullopt;
    }
    CURLMcode code;
    do {
        code = curl_multi_perform(multi, &running);
    } while (code == CURLM_CALL_MULTI_PERFORM);
    return code;
}

} // namespace util::http
