#pragma once

#include <mutex>

namespace agent {

namespace agentlist {

/// Holds the fork handlers off (the list's mutex, which a fork holds from its preparation to
/// its end in both processes): a shutdown takes a part the handlers use out of the agent under
/// it, so that a fork sees the part whole or not at all; the part is destroyed afterwards,
/// without it. Nothing that logs or waits for another thread may run under it.
[[nodiscard]] std::unique_lock<std::mutex> holdForkHandlers();

} // namespace agentlist
} // namespace agent
