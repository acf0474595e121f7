#include <util/http/CurlPerformPass.h>

#include <util/InFlightGate.h>

#include <pthread.h>

#include <chrono>
#include <thread>

namespace util::http {

namespace {

util::InFlightGate g_performs;

// A perform is a short step (the waiting happens in the poll beside it); one that takes
// longer holds a fork up no longer than this.
constexpr std::chrono::milliseconds kPerformBound{200};

void closeForFork() noexcept
{
    (void)g_performs.closeAndWait(std::chrono::steady_clock::now() + kPerformBound);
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
