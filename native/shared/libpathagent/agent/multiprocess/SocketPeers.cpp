#include <agent/multiprocess/SocketPeers.h>

#include <osapi/ProcStatReader.h>
#include <osapi/ProcessId.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// Debian's headers may predate the option (Linux 6.5).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace agent::multiprocess {

namespace {

/// More generations than any real process tree has: a chain that does not end by then is not
/// read further (a loop would need pid reuse in the middle of the walk).
constexpr int MAX_PARENT_STEPS = 4096;
/// A reader that keeps finding a writer in the middle gives up after this many tries.
constexpr int PUBLISHED_NAME_READ_TRIES = 1000;

} // namespace

ProcessLink readProcessLink(pid_t pid) noexcept
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const osapi::ProcStatReader stat(path);
    constexpr std::size_t PARENT_FIELD = 4;
    constexpr std::size_t START_TIME_FIELD = 22;
    std::uint64_t parent = 0;
    ProcessLink link;
    if (stat.parse(PARENT_FIELD, parent).isSuccess() &&
        stat.parse(START_TIME_FIELD, link.startTicks).isSuccess()) {
        link.parent = static_cast<pid_t>(parent);
    } else {
        link.startTicks = 0;
    }
    return link;
}

int PeerPidfd::open(int socketFd) noexcept
{
    int pidfd = -1;
    socklen_t length = sizeof(pidfd);
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 &&
        length == sizeof(pidfd) && pidfd >= 0) {
        return pidfd;
    }
    return errno == ESRCH ? ENDED : UNSUPPORTED;
}

bool PeerPidfd::stillRuns(int pidfd) noexcept
{
    // Signal 0 checks without sending; a zombie still holds its pid and answers too.
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

std::optional<PeerCredentials> peerCredentials(int fd) noexcept
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        return std::nullopt;
    }
    return PeerCredentials{peer.pid, peer.uid};
}

ProcessIdentity identityOf(pid_t pid) noexcept
{
    ProcessIdentity identity{static_cast<std::int32_t>(pid), 0};
    (void)osapi::getProcessStartTicks(identity.pid, identity.startTicks);
    return identity;
}

bool isSelfOrDescendantOf(pid_t pid, const ProcessIdentity& ancestor, const ProcessLinkReader& read,
                          std::uint64_t* startTicks)
{
    if (startTicks != nullptr) {
        *startTicks = 0;
    }
    if (ancestor.pid <= 1 || ancestor.startTicks == 0) {
        if (startTicks != nullptr && pid > 0) {
            *startTicks = read(pid).startTicks;
        }
        return false;
    }
    std::uint64_t childStart = UINT64_MAX;
    for (int step = 0; step < MAX_PARENT_STEPS && pid > 1; ++step) {
        const ProcessLink link = read(pid);
        if (step == 0 && startTicks != nullptr) {
            *startTicks = link.startTicks;
        }
        if (link.parent < 0 || link.startTicks > childStart) {
            return false;
        }
        if (pid == ancestor.pid) {
            return link.startTicks == ancestor.startTicks;
        }
        childStart = link.startTicks;
        pid = link.parent;
    }
    return false;
}

bool PublishedSocketName::publish(std::string_view name) noexcept
{
    if (name.empty() || name.size() > CAPACITY) {
        return false;
    }
    // An odd value stays odd: a writer that died in the middle left one, and this one goes on
    // from it.
    const std::uint32_t writing = sequence.load() | 1U;
    sequence.store(writing);
    for (std::size_t i = 0; i < name.size(); ++i) {
        bytes[i].store(name[i]);
    }
    length.store(static_cast<std::uint32_t>(name.size()));
    sequence.store(writing + 1);
    return true;
}

std::string PublishedSocketName::read() const
{
    std::string name;
    for (int attempt = 0; attempt < PUBLISHED_NAME_READ_TRIES; ++attempt) {
        const std::uint32_t before = sequence.load();
        if (before == 0) {
            return {};
        }
        if ((before & 1U) != 0) {
            continue;
        }
        const std::size_t size = std::min<std::size_t>(length.load(), CAPACITY);
        name.resize(size);
        for (std::size_t i = 0; i < size; ++i) {
            name[i] = bytes[i].load();
        }
        if (sequence.load() == before) {
            return name;
        }
    }
    return {};
}

} // namespace agent::multiprocess
