#pragma once

// Who may be at the other end of the worker-to-companion socket. Its abstract name is visible to
// every local user (/proc/net/unix), so neither side trusts the name alone: the worker checks that
// the listener is the companion recorded in the shared segment (pid and start time) before it
// writes a byte, the companion checks that each connection comes from the master's family before
// it reads one, and a companion whose name was taken publishes the fresh one it bound through the
// shared segment. Users do not decide: a master may switch its workers to another user after
// the fork, and a stranger may run under the companion's own.

#include <agent/multiprocess/ProcessIdentity.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace agent::multiprocess {

/// The kernel's record of the process at the other end of a connected Unix socket (for a
/// worker's connection: the process that called listen).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};

/// SO_PEERCRED of the socket; empty when the kernel does not tell.
std::optional<PeerCredentials> peerCredentials(int fd) noexcept;

/// The identity of a running process (startTicks 0 when /proc cannot tell).
ProcessIdentity identityOf(pid_t pid) noexcept;

/// What the family rule reads of one process: its parent and its start time.
struct ProcessLink {
    /// -1: the process could not be read (it has ended, or /proc does not tell).
    pid_t parent = -1;
    std::uint64_t startTicks = 0;
};

/// One read of /proc/<pid>/stat.
ProcessLink readProcessLink(pid_t pid) noexcept;

/// Where the peer checks read processes from: /proc, or a table in tests.
using ProcessLinkReader = std::function<ProcessLink(pid_t)>;

/// Whether `pid` is `ancestor` or one of its descendants, by the parent chain in /proc, and
/// `ancestor` is still the very process (its start time): a process that took a dead master's
/// pid has no family here. Every step of the chain must have started no later than its child,
/// so a pid reused in the middle of the walk breaks the chain rather than extending it. False
/// for pids of 1 or below, for a process that has ended, and for a chain that cannot be read.
/// `startTicks` (when given) receives the start time read for `pid` itself (0: not readable).
bool isSelfOrDescendantOf(pid_t pid, const ProcessIdentity& ancestor,
                          const ProcessLinkReader& read = readProcessLink,
                          std::uint64_t* startTicks = nullptr);

/// SO_PEERCRED names the connecting process by its pid at connect time, which another process
/// may hold by the time the companion reads /proc for it (the connector ended and was reaped,
/// having handed its descriptor on). Where the kernel has SO_PEERPIDFD (Linux 6.5), the
/// connection also gives a descriptor of the connecting process itself: while that process has
/// not been reaped, its pid names it and nothing else, so what /proc said of the pid before the
/// check was said of the connector.
struct PeerPidfd {
    /// The kernel does not pin socket peers: the checks go by the pid alone, as before.
    static constexpr int UNSUPPORTED = -1;
    /// The connector has ended already.
    static constexpr int ENDED = -2;

    /// SO_PEERPIDFD of the socket: a close-on-exec descriptor, UNSUPPORTED (ENOPROTOOPT or
    /// EINVAL: older kernels; also any other failure but ESRCH, which leaves the old checks)
    /// or ENDED (ESRCH).
    static int open(int socketFd) noexcept;
    /// Whether the process of the pidfd has not been reaped yet (a signal 0 to it: EPERM too).
    static bool stillRuns(int pidfd) noexcept;
};

/// How the companion looks at its peers: the kernel and /proc, or what a test sets.
struct PeerProbe {
    std::function<int(int socketFd)> openPidfd = &PeerPidfd::open;
    std::function<bool(int pidfd)> stillRuns = &PeerPidfd::stillRuns;
    ProcessLinkReader readLink = &readProcessLink;
};

/// The socket name in the shared segment (object "CommunicationName"), written by a companion
/// that had to listen on a fresh name and read by every worker before it connects. A sequence
/// lock of atomics: a reader never sees half a name, and a writer that died in the middle only
/// makes readers fall back to the master's name until the next companion publishes.
struct PublishedSocketName {
    /// A sockaddr_un path holds the name after its leading zero byte.
    static constexpr std::size_t CAPACITY = 104;

    /// False (and nothing stored) for an empty name or one longer than CAPACITY.
    bool publish(std::string_view name) noexcept;
    /// The name published last; empty when none was or a writer is (or died) in the middle.
    std::string read() const;

    /// Odd while a writer is in the middle; 0 while nothing was published.
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint32_t> length{0};
    std::array<std::atomic<char>, CAPACITY> bytes{};
};

} // namespace agent::multiprocess
