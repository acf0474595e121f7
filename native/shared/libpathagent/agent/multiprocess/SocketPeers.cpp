#include <agent/multiprocess/SocketPeers.h>

#include <osapi/ProcStatReader.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <signal.h>
#include <sys/socket.h>

namespace agent::multiprocess {

namespace {

/// More generations than any real process tree has: a chain that does not end by then is not
/// read further (a loop would need pid reuse in the middle of the walk).
constexpr int MAX_PARENT_STEPS = 4096;
/// A reader that keeps finding a writer in the middle gives up after this many tries.
constexpr int PUBLISHED_NAME_READ_TRIES = 1000;

/// The parent pid of `pid` from /proc/<pid>/stat; -1 when it cannot be read.
pid_t parentOf(pid_t pid) noexcept
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const osapi::ProcStatReader stat(path);
    constexpr std::size_t PARENT_FIELD = 4;
    std::uint64_t parent = 0;
    return stat.parse(PARENT_FIELD, parent).isSuccess() ? static_cast<pid_t>(parent) : -1;
}

} // namespace

std::optional<PeerCredentials> peerCredentials(int fd) noexcept
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        return std::nullopt;
    }
    return PeerCredentials{peer.pid, peer.uid};
}

bool isSelfOrDescendantOf(pid_t pid, pid_t ancestor) noexcept
{
    if (ancestor <= 1) {
        return false;
    }
    for (int step = 0; step < MAX_PARENT_STEPS && pid > 1; ++step) {
        if (pid == ancestor) {
            return true;
        }
        pid = parentOf(pid);
    }
    return false;
}

bool hasProcessEnded(pid_t pid) noexcept
{
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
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
