#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace util::http {

/// Held around every curl_multi_perform of the agent. libcurl writes the text of a failed
/// connect with strerror_r, and the C library translates it holding its locale lock as a
/// reader; a child forked in that moment waits for good on that lock at its first setlocale,
/// newlocale or freelocale (a library's destructor at exit makes one). So a fork's preparation
/// first closes the passes and waits, bounded, for the performs inside, and a perform that
/// finds them closed is not made (its caller comes back).
class CurlPerformPass {
public:
    CurlPerformPass() noexcept;
    ~CurlPerformPass();
    CurlPerformPass(const CurlPerformPass&) = delete;
    CurlPerformPass& operator=(const CurlPerformPass&) = delete;

    /// False while a fork is prepared: the perform waits for the next call.
    bool entered() const noexcept { return m_entered; }

private:
    bool m_entered;
};

/// One curl_multi_perform of `multi` inside a pass, made again while libcurl asks for it; its
/// last code. Nothing while a fork is prepared: after a millisecond's pause (a caller that loops
/// does not spin) the caller's transfers go on at its next call.
std::optional<CURLMcode> performInPass(CURLM* multi, int& running) noexcept;

/// Registers the passes' fork handler (once per process; also done by the first pass). Called
/// where the library is set up, on the initialising thread, before any transfer: a handler that
/// a thread registers while another forks is not run by that fork, and the thread's transfer
/// could then be inside a translation at the fork. Registered after the agents' handlers, it
/// prepares before them.
void installCurlPerformForkHandler() noexcept;

/// How long a fork waits for the performs inside. A perform is a short step (the waiting
/// happens in the poll beside it), but on a crowded machine its thread may wait a good part of
/// a second for a CPU, and a fork that goes ahead meanwhile may leave its child a locale lock
/// held for ever. Only a thread that never runs again (stopped, or a callback that hangs) holds
/// a fork up this long.
inline constexpr std::chrono::milliseconds PERFORM_BOUND_AT_FORK{5000};

/// The forks of this process that went ahead with a perform still inside after that wait.
std::uint64_t forksPastRunningPerforms() noexcept;

} // namespace util::http
