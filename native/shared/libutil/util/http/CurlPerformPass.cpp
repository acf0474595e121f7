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

std::atomic<std::uint64_t> g_forksPastPerforms{0};

void closeForFork() noexcept
{
    if (!g_performs.closeAndWait(std::chrono::steady_clock::now() + PERFORM_BOUND_AT_FORK)) {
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
