#pragma once

namespace instrumentation::core {

/// Closes every listening socket of the calling process and nothing else: a process the agent
/// forks off a monitored server (watchdog, companion) must neither accept the server's
/// connections nor keep its ports open after the server has gone. Meant for a freshly forked,
/// single-threaded process. Descriptors are found in "/proc/<pid>/fd"; without that directory
/// nothing is closed. Never fails towards the caller.
void closeListeningSockets() noexcept;

} // namespace instrumentation::core
