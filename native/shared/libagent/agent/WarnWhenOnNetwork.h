#pragma once

// An agent whose library, storage or log lies on a network file system hangs in file-system
// calls when that file system stalls. This check looks once, in the background, whether any of
// the paths is on one, and a watch warns when the check itself takes longer than the time-out,
// which points to a stalled mount. Neither ever holds up the agent.

#include <util/Result.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent {

class WarnWhenOnNetwork {
public:
    /// Whether the file system under the path is local (osapi::Info::systemDiskType).
    using DiskTypeQuery = std::function<util::Result(const std::string& path, bool& local)>;

    static constexpr const char* CHECK_THREAD_NAME = "sorbanixwarnwhenonnetwork.cp";
    static constexpr const char* WATCH_THREAD_NAME = "sorbanixwarnwhenonnetwork.cf";

    /// Starts the check of the paths (in order) and its watch; nothing at all with a null log.
    /// The query runs in the check thread; empty asks the operating-system interface.
    WarnWhenOnNetwork(std::vector<std::string> paths, std::chrono::microseconds timeout,
                      util::Log* log, DiskTypeQuery query = {});
    /// Waits for the watch (at most about the time-out after the start). A check still running
    /// then is left to finish on its own without writing another line; it frees its state when
    /// it ends.
    ~WarnWhenOnNetwork();

    /// Before a fork (the fork handlers, on the forking thread): threads already through their
    /// work are joined now, so that a child inherits none that has ended unjoined. Never waits
    /// for one still at work.
    void beforeFork() noexcept;

    /// In a forked child, before anything else touches the check: the parent's threads are not
    /// there, so waiting for them would never end, and one of them may have held the state's
    /// mutex. The state is kept unreachable for the rest, never destroyed; the destructor then
    /// does nothing. The child's only thread calls it.
    void afterForkInChild() noexcept;

    WarnWhenOnNetwork(const WarnWhenOnNetwork&) = delete;
    WarnWhenOnNetwork& operator=(const WarnWhenOnNetwork&) = delete;

    class Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace agent
