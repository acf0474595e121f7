#include <instrumentation/core/ListeningSockets.h>

#include <ForkedChildren.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace listeningsocketstest {

// What the child reports, one bit each.
constexpr std::uint32_t SETUP_OK = 1U << 0;
constexpr std::uint32_t TCP_LISTENER_OPEN = 1U << 1;
constexpr std::uint32_t TCP_CLIENT_OPEN = 1U << 2;
constexpr std::uint32_t TCP_ACCEPTED_OPEN = 1U << 3;
constexpr std::uint32_t PIPE_READ_OPEN = 1U << 4;
constexpr std::uint32_t PIPE_WRITE_OPEN = 1U << 5;
constexpr std::uint32_t UNIX_LISTENER_OPEN = 1U << 6;
constexpr std::uint32_t PAIR_STILL_CARRIES = 1U << 7;
constexpr std::uint32_t PORT_REFUSES = 1U << 8;

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int loopbackListener(sockaddr_in& address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return fd;
}

int connectTo(const sockaddr_in& address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

/// An abstract Unix-domain name, so that no file is left behind.
int unixListener()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int used = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1,
                                   "zq-listening-sockets-test-%d", static_cast<int>(::getpid()));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 4) != 0) {
        return -1;
    }
    return fd;
}

/// Runs in the forked child: only system calls, no test macros.
std::uint32_t childScenario()
{
    sockaddr_in address{};
    const int listener = loopbackListener(address);
    const int client = listener >= 0 ? connectTo(address) : -1;
    const int accepted = client >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    int pipeFds[2] = {-1, -1};
    const bool piped = ::pipe2(pipeFds, O_CLOEXEC) == 0;
    const int unixFd = unixListener();
    if (listener < 0 || client < 0 || accepted < 0 || !piped || unixFd < 0) {
        return 0;
    }

    instrumentation::core::closeListeningSockets();

    std::uint32_t bits = SETUP_OK;
    bits |= isOpen(listener) ? TCP_LISTENER_OPEN : 0U;
    bits |= isOpen(client) ? TCP_CLIENT_OPEN : 0U;
    bits |= isOpen(accepted) ? TCP_ACCEPTED_OPEN : 0U;
    bits |= isOpen(pipeFds[0]) ? PIPE_READ_OPEN : 0U;
    bits |= isOpen(pipeFds[1]) ? PIPE_WRITE_OPEN : 0U;
    bits |= isOpen(unixFd) ? UNIX_LISTENER_OPEN : 0U;
    char byte = 0;
    if (::write(client, "x", 1) == 1 && ::read(accepted, &byte, 1) == 1 && byte == 'x') {
        bits |= PAIR_STILL_CARRIES;
    }
    const int late = connectTo(address);
    if (late < 0) {
        bits |= PORT_REFUSES;
    } else {
        ::close(late);
    }
    return bits;
}

// The child holds a loopback TCP listener, a connected TCP pair, a pipe and a Unix-domain
// listener; in the child, so that the test runner's own descriptors stay untouched.
TEST(ListeningSocketsTest, OnlyTheListenersOfTheProcessAreClosed)
{
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const std::uint32_t bits = childScenario();
        const bool written = ::write(report[1], &bits, sizeof bits) == sizeof bits;
        ::_exit(written ? 0 : 1);
    }
    ::close(report[1]);
    std::uint32_t bits = 0;
    const ssize_t got = ::read(report[0], &bits, sizeof bits);
    ::close(report[0]);
    int status = 0;
    ASSERT_TRUE(testsupport::reaped(child, status)) << "the child hung";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof bits));
    ASSERT_TRUE(bits & SETUP_OK) << "the child could not lay out its descriptors";
    EXPECT_FALSE(bits & TCP_LISTENER_OPEN);
    EXPECT_FALSE(bits & UNIX_LISTENER_OPEN);
    EXPECT_TRUE(bits & TCP_CLIENT_OPEN);
    EXPECT_TRUE(bits & TCP_ACCEPTED_OPEN);
    EXPECT_TRUE(bits & PIPE_READ_OPEN);
    EXPECT_TRUE(bits & PIPE_WRITE_OPEN);
    EXPECT_TRUE(bits & PAIR_STILL_CARRIES) << "the connected pair must keep working";
    EXPECT_TRUE(bits & PORT_REFUSES) << "nothing may accept on the server's port any more";
}

} // namespace listeningsocketstest
