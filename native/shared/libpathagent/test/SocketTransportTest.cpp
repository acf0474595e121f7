#include "CommandTransportTestSupport.h"
#include "ForkedChildren.h"
#include "WaitUntil.h"

#include <AllocationTestSupport.h>

#include <agent/multiprocess/ClientSocket.h>
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/ServerSocket.h>
#include <agent/multiprocess/SocketCompanionReceiver.h>
#include <agent/multiprocess/SocketWorkerEventSender.h>

#include <util/AssertionErrorException.h>
#include <util/BaseException.h>
#include <util/RuntimeConfig.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

namespace sockettransporttest {
/// FIONREAD requests of this thread (every ioctl of the test binary comes through the one below).
thread_local std::uint64_t t_fionreadCalls = 0;
} // namespace sockettransporttest

// Counts the socket's "how much is queued" questions; passes every request on unchanged.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == FIONREAD) {
        ++sockettransporttest::t_fionreadCalls;
    }
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}

namespace sockettransporttest {

using agent::multiprocess::ServerSocket;
using agent::multiprocess::SocketCompanionReceiver;
using agent::multiprocess::SocketWorkerEventSender;
using transporttest::Bytes;
using transporttest::frameOf;
using transporttest::patternOf;
using transporttest::Signal;
using transporttest::Squatter;

constexpr std::uint32_t kCommand = 7;

/// The test process as the companion: the real receive thread with a recording receiver.
struct Companion {
    explicit Companion(std::size_t maxMessageSize = std::numeric_limits<std::size_t>::max(),
                       std::string socketName = transporttest::uniqueName("wor_comp_test_"))
        : name(std::move(socketName)), m_maxMessageSize(maxMessageSize)
    {
    }
    ~Companion() { stop(); }

    void start()
    {
        receiver = std::make_shared<transporttest::RecordingReceiver>(kCommand);
        companion =
            std::make_unique<SocketCompanionReceiver>(&log, name, &handler, m_maxMessageSize);
        companion->registerReceiver(receiver);
        companion->start();
    }
    void stop()
    {
        if (companion != nullptr) {
            companion->stop();
            companion.reset();
        }
    }

    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    std::string name;
    std::shared_ptr<transporttest::RecordingReceiver> receiver;
    std::unique_ptr<SocketCompanionReceiver> companion;

private:
    std::size_t m_maxMessageSize;
};

/// A plain connection to the companion's name, for workers that write frames by hand.
int connectRaw(const std::string& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = agent::multiprocess::abstractSocketAddress(name);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

Bytes lengthPrefixed(const Bytes& frame)
{
    const auto length = static_cast<std::uint32_t>(frame.size());
    Bytes bytes(sizeof(length));
    std::memcpy(bytes.data(), &length, sizeof(length));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

/// True when the peer closes the connection within the time (reading whatever comes first).
bool closedByPeer(int fd, int timeoutMs = 10000)
{
    pollfd entry{fd, POLLIN, 0};
    unsigned char scratch[256];
    while (::poll(&entry, 1, timeoutMs) > 0) {
        const ssize_t count = ::read(fd, scratch, sizeof(scratch));
        if (count == 0 || (count < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (count < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

TEST(SocketTransport, FramesOfEverySizeArriveByteExactFromAWorkerProcess)
{
    Companion companion;
    companion.start();
    const std::vector<std::size_t> sizes = {0, 1, 3, 4092, 8188, 70000, 1u << 20};
    testsupport::ChildGuard worker(transporttest::forkWorker([&] {
        transporttest::SilentLog log;
        SocketWorkerEventSender sender(&log, companion.name, nullptr);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            Bytes& buffer = sender.beginEvent(kCommand);
            const Bytes payload = patternOf(sizes[i], static_cast<unsigned>(i));
            buffer.insert(buffer.end(), payload.begin(), payload.end());
            if (!sender.send()) {
                return 1;
            }
        }
        sender.finish(30000);
        return 0;
    }));
    EXPECT_EQ(0, worker.exitCode());
    ASSERT_TRUE(companion.receiver->waitFor(sizes.size()));
    const std::vector<Bytes> payloads = companion.receiver->payloads();
    ASSERT_EQ(sizes.size(), payloads.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(patternOf(sizes[i], static_cast<unsigned>(i)), payloads[i]) << "frame " << i;
    }
    EXPECT_GT(companion.handler.rounds.load(), 0) << "the loop reports each pass";
}

TEST(SocketTransport, FramesWrittenByteByByteAreAssembledAcrossPasses)
{
    Companion companion;
    companion.start();
    const Bytes first = frameOf(kCommand, patternOf(9, 1));
    const Bytes second = frameOf(kCommand, patternOf(2, 2));
    testsupport::ChildGuard worker(transporttest::forkWorker([&] {
        const int fd = connectRaw(companion.name);
        if (fd < 0) {
            return 1;
        }
        Bytes stream = lengthPrefixed(first);
        const Bytes more = lengthPrefixed(second);
        stream.insert(stream.end(), more.begin(), more.end());
        // Every boundary, header and payload alike, falls between two passes.
        for (const unsigned char byte : stream) {
            if (!writeAll(fd, &byte, 1)) {
                return 3;
            }
            ::usleep(2000);
        }
        // Stays until read: a peer that ended before the accept would be refused.
        return ::shutdown(fd, SHUT_WR) == 0 && closedByPeer(fd, 30000) ? 0 : 4;
    }));
    EXPECT_EQ(0, worker.exitCode());
    ASSERT_TRUE(companion.receiver->waitFor(2));
    EXPECT_EQ((std::vector<Bytes>{patternOf(9, 1), patternOf(2, 2)}),
              companion.receiver->payloads());
}

TEST(SocketTransport, AnnouncementAboveTheCapClosesThatConnectionOnly)
{
    Companion companion;
    companion.start();
    const int greedy = connectRaw(companion.name);
    ASSERT_GE(greedy, 0);
    const std::uint32_t huge = agent::multiprocess::MAX_COMMAND_FRAME_SIZE + 1;
    ASSERT_TRUE(writeAll(greedy, reinterpret_cast<const unsigned char*>(&huge), sizeof(huge)));
    EXPECT_TRUE(closedByPeer(greedy)) << "nothing is allocated for it; the connection goes";
    ::close(greedy);

    const int honest = connectRaw(companion.name);
    ASSERT_GE(honest, 0);
    const Bytes stream = lengthPrefixed(frameOf(kCommand, patternOf(10)));
    ASSERT_TRUE(writeAll(honest, stream.data(), stream.size()));
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ(patternOf(10), companion.receiver->payloads()[0]);
    EXPECT_EQ(1u, companion.log.containing("exceeding the limit=16777216").size());
    ::close(honest);
}

TEST(SocketTransport, FrameAboveTheMessageSizeIsSkippedAndTheNextOneDelivered)
{
    Companion companion(64);
    companion.start();
    const int fd = connectRaw(companion.name);
    ASSERT_GE(fd, 0);
    Bytes stream = lengthPrefixed(frameOf(kCommand, patternOf(3000)));
    const Bytes next = lengthPrefixed(frameOf(kCommand, patternOf(20, 5)));
    stream.insert(stream.end(), next.begin(), next.end());
    ASSERT_TRUE(writeAll(fd, stream.data(), stream.size()));
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ((std::vector<Bytes>{patternOf(20, 5)}), companion.receiver->payloads());
    EXPECT_EQ(
        1u,
        companion.log.containing("cannot allocate 3004 bytes. Message will be skipped.").size());
    ::close(fd);
}

TEST(SocketTransport, FramesShorterThanACommandIdAreRejectedAndTheConnectionStays)
{
    Companion companion;
    companion.start();
    const int fd = connectRaw(companion.name);
    ASSERT_GE(fd, 0);
    Bytes stream = lengthPrefixed({});
    for (const Bytes& frame : {Bytes{1, 2}, frameOf(kCommand, patternOf(5))}) {
        const Bytes part = lengthPrefixed(frame);
        stream.insert(stream.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(writeAll(fd, stream.data(), stream.size()));
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ((std::vector<Bytes>{patternOf(5)}), companion.receiver->payloads());
    EXPECT_EQ(1u, companion.log.containing("Received too small message of size 0").size());
    EXPECT_EQ(1u, companion.log.containing("Received too small message of size 2").size());
    ::close(fd);
}

/// A "master" child of the test that sits until released: the family whose descendants the
/// companion takes commands from. The test's other children are strangers to it.
struct IdleMaster {
    IdleMaster() : child(transporttest::forkWorker([this] { return release.await() ? 0 : 20; })) {}
    ~IdleMaster() { release.give(); }
    Signal release;
    testsupport::ChildGuard child;
};

// Strangers of another user are refused like those of ours: a process outside the master's
// family gets nothing in, whatever its uid.
/// A worker's last frame by hand, as an ending worker sends it: written, shut down for writing,
/// and the process stays until the companion has read it and closed the connection (an ended
/// peer is refused). 0 when so, 1 when it could not be sent, 3 when the companion kept it open.
int sendAndStayUntilRead(const std::string& name, const Bytes& frame)
{
    const int fd = connectRaw(name);
    const Bytes stream = lengthPrefixed(frame);
    if (fd < 0 || !writeAll(fd, stream.data(), stream.size()) || ::shutdown(fd, SHUT_WR) != 0) {
        return 1;
    }
    return closedByPeer(fd, 30000) ? 0 : 3;
}

TEST(SocketTransport, PeersOfAnotherUserOutsideTheFamilyAreRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a worker under another uid";
    }
    Companion companion;
    IdleMaster master;
    companion.handler.familyRootPid = master.child.pid();
    companion.start();
    for (int attempt = 0; attempt < 2; ++attempt) {
        testsupport::ChildGuard stranger(transporttest::forkWorker([&] {
            if (!transporttest::becomeAnotherUser()) {
                return 4;
            }
            const int fd = connectRaw(companion.name);
            if (fd < 0) {
                return 1;
            }
            const Bytes stream = lengthPrefixed(frameOf(kCommand, patternOf(8)));
            writeAll(fd, stream.data(), stream.size());
            return closedByPeer(fd) ? 0 : 3;
        }));
        EXPECT_EQ(0, stranger.exitCode()) << "attempt " << attempt;
    }
    // The family's own frame after the strangers is delivered: they reached no receiver.
    companion.handler.familyRootPid = ::getpid();
    const int fd = connectRaw(companion.name);
    ASSERT_GE(fd, 0);
    const Bytes stream = lengthPrefixed(frameOf(kCommand, patternOf(6)));
    ASSERT_TRUE(writeAll(fd, stream.data(), stream.size()));
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ((std::vector<Bytes>{patternOf(6)}), companion.receiver->payloads());
    EXPECT_EQ(1u, companion.log.containing("refused connection").size()) << "counted, once";
    ::close(fd);
}

// Workers that a root master switches to another user after the fork (gunicorn's --user, and
// the like) are its family all the same: every frame of theirs arrives, over a connection made
// after the switch and over the new one after the companion was made anew.
TEST(SocketTransport, AWorkerThatSwitchedUserAfterTheForkIsHeardAlsoAfterACompanionRestart)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch a worker to another uid";
    }
    // Forked before the companion listens, as the master's workers are: a worker that held the
    // listening socket would keep its name bound after the companion went.
    Companion companion;
    const std::vector<Bytes> before = {patternOf(10, 1), patternOf(70000, 2), patternOf(3, 3)};
    const std::vector<Bytes> after = {patternOf(12, 4), patternOf(5000, 5)};
    Signal restarted;
    const pid_t companionPid = ::getpid();
    testsupport::ChildGuard worker(transporttest::forkWorker([&] {
        if (!transporttest::becomeAnotherUser()) {
            return 4;
        }
        logtest::RecordingLog workerLog;
        transporttest::HandlerDouble workerHandler;
        workerHandler.listenerPid = companionPid;
        SocketWorkerEventSender sender(&workerLog, companion.name, &workerHandler);
        // Each frame until it is sent: a send may meet the closed connection of the companion
        // that went, and the queue would try it again at its next turn.
        const auto sendAll = [&](const std::vector<Bytes>& payloads) {
            for (const Bytes& payload : payloads) {
                if (!transporttest::eventually([&] {
                        Bytes& buffer = sender.beginEvent(kCommand);
                        buffer.insert(buffer.end(), payload.begin(), payload.end());
                        return sender.send();
                    })) {
                    return false;
                }
            }
            return true;
        };
        if (!sendAll(before)) {
            return 1;
        }
        if (!restarted.await() || !sendAll(after)) {
            return 2;
        }
        sender.finish(10000);
        return workerLog.containing("refused the listener").empty() ? 0 : 3;
    }));
    companion.start();
    ASSERT_TRUE(companion.receiver->waitFor(before.size()));
    EXPECT_EQ(before, companion.receiver->payloads());
    EXPECT_TRUE(companion.log.containing("refused connection").empty());

    companion.stop();
    companion.start();
    restarted.give();
    ASSERT_TRUE(companion.receiver->waitFor(after.size()));
    EXPECT_EQ(after, companion.receiver->payloads());
    EXPECT_EQ(0, worker.exitCode()) << "1, 2: not sent; 3: the worker refused its companion";
    EXPECT_TRUE(companion.log.containing("refused connection").empty());
}

// The companion takes commands from the master's family only: a process of the same user that
// is no descendant of the master is refused (its frame never reaches a receiver), with one
// warning for all its tries; the master's child and a worker on record get through.
TEST(SocketTransport, SameUserProcessesOutsideTheMastersFamilyAreRefused)
{
    Companion companion;
    companion.start();
    const Bytes fromStranger = lengthPrefixed(frameOf(kCommand, patternOf(8)));

    // The master: a child of the test (the companion's process is not its ancestor, as with
    // the watchdog's companion); released, it forks a worker that sends.
    Signal releaseMaster;
    testsupport::ChildGuard master(transporttest::forkWorker([&] {
        if (!releaseMaster.await()) {
            return 20;
        }
        testsupport::ChildGuard worker(transporttest::forkWorker(
            [&] { return sendAndStayUntilRead(companion.name, frameOf(kCommand, patternOf(6))); }));
        return worker.exitCode();
    }));
    const pid_t masterPid = master.pid();
    companion.handler.familyRootPid = masterPid;

    // Siblings of the master: same user, other family.
    for (int attempt = 0; attempt < 3; ++attempt) {
        testsupport::ChildGuard stranger(transporttest::forkWorker([&] {
            const int fd = connectRaw(companion.name);
            if (fd < 0) {
                return 1;
            }
            writeAll(fd, fromStranger.data(), fromStranger.size());
            return closedByPeer(fd) ? 0 : 3;
        }));
        EXPECT_EQ(0, stranger.exitCode()) << "attempt " << attempt << ": 3 = read by the companion";
    }
    releaseMaster.give();
    EXPECT_EQ(0, master.exitCode());
    ASSERT_TRUE(companion.receiver->waitFor(1));

    // A worker the companion has on record is taken wherever it hangs in the process tree.
    Signal releaseRegistered;
    testsupport::ChildGuard registered(transporttest::forkWorker([&] {
        if (!releaseRegistered.await()) {
            return 20;
        }
        return sendAndStayUntilRead(companion.name, frameOf(kCommand, patternOf(7)));
    }));
    companion.handler.registerWorker(registered.pid());
    releaseRegistered.give();
    EXPECT_EQ(0, registered.exitCode());
    ASSERT_TRUE(companion.receiver->waitFor(2));

    EXPECT_EQ((std::vector<Bytes>{patternOf(6), patternOf(7)}), companion.receiver->payloads())
        << "no stranger's command was applied";
    const std::vector<std::string> refusals = companion.log.containing("refused connection");
    ASSERT_EQ(1u, refusals.size()) << "one counted warning for the stranger's tries";
    EXPECT_NE(std::string::npos,
              refusals[0].find("descending from pid(" + std::to_string(masterPid) + ")"))
        << refusals[0];
}

// A peer that has ended (and been reaped) before the companion accepts its connection can no
// longer be traced to the master: it is refused, even under the companion's own user. (A
// stranger could otherwise connect, stop the companion around its connect, hand the descriptor
// to a parent of its own and exit.)
TEST(ServerSocket, APeerThatEndedBeforeTheAcceptIsRefused)
{
    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    IdleMaster master;
    handler.familyRootPid = master.child.pid();
    ServerSocket server(&handler, &log, std::numeric_limits<std::size_t>::max());
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));
    testsupport::ChildGuard stranger(transporttest::forkWorker([&] {
        const int fd = connectRaw(name);
        const Bytes stream = lengthPrefixed(frameOf(kCommand, patternOf(5)));
        return fd >= 0 && writeAll(fd, stream.data(), stream.size()) ? 0 : 1;
    }));
    ASSERT_EQ(0, stranger.exitCode()) << "reaped before the server accepts";
    std::vector<ServerSocket::Frame> frames;
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return !log.containing("refused connection").empty();
    }));
    for (int pass = 0; pass < 3; ++pass) {
        server.pollOnce(50, frames);
        EXPECT_TRUE(frames.empty()) << "the ended stranger's command was read";
    }
    EXPECT_EQ(0u, server.connectionCount());
}

// The family by the parent chain, read from a table of pid -> (parent, start): every step must
// have started no later than its child (a pid reused in the middle of the walk breaks the chain),
// and the master must be the very process recorded (a later process on its pid has no family).
TEST(SocketPeers, TheParentChainProvesFamilyOnlyThroughProcessesOlderThanTheirChildren)
{
    using agent::multiprocess::ProcessIdentity;
    using agent::multiprocess::ProcessLink;
    using Table = std::map<pid_t, ProcessLink>;
    const ProcessIdentity master{100, 50};
    const Table family = {{100, {1, 50}}, {200, {100, 70}}, {300, {200, 90}}};
    struct Case {
        const char* what;
        Table changes;
        pid_t peer;
        bool expected;
    };
    const Case cases[] = {
        {"a grandchild", {}, 300, true},
        {"the master itself", {}, 100, true},
        {"a child started after the master", {}, 200, true},
        {"a parent that started after its child (its pid was reused)",
         {{200, {100, 95}}},
         300,
         false},
        {"a later process on the master's pid", {{100, {1, 60}}}, 300, false},
        {"a link that cannot be read", {{200, {-1, 0}}}, 300, false},
        {"a chain that ends at init, not at the master", {{200, {1, 70}}}, 300, false},
        {"init", {}, 1, false},
        {"no pid", {}, 0, false},
    };
    for (const Case& c : cases) {
        Table table = family;
        for (const auto& [pid, link] : c.changes) {
            table[pid] = link;
        }
        const auto read = [&table](pid_t pid) {
            const auto found = table.find(pid);
            return found != table.end() ? found->second : ProcessLink{};
        };
        std::uint64_t start = 1;
        EXPECT_EQ(c.expected,
                  agent::multiprocess::isSelfOrDescendantOf(c.peer, master, read, &start))
            << c.what;
        EXPECT_EQ(c.peer > 1 ? table[c.peer].startTicks : 0u, start)
            << c.what << ": the peer's own start time is handed out";
    }
}

/// A stranger on `pid` (which must be free) that connects to the name, writes `stream` and
/// waits, through system calls only: 0 when the companion closed the connection, 3 when it kept
/// it open for 10 s, 1 when it could not connect or write (also: closed before the write).
pid_t strangerOnProcessId(pid_t pid, const std::string& name, const Bytes& stream)
{
    const sockaddr_un address = agent::multiprocess::abstractSocketAddress(name);
    return testsupport::childWithProcessIdRunning(pid, [&address, &stream] {
        const long fd = ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::syscall(SYS_connect, fd, &address, sizeof(address)) != 0 ||
            ::syscall(SYS_sendto, fd, stream.data(), stream.size(), MSG_NOSIGNAL, nullptr, 0) !=
                static_cast<long>(stream.size())) {
            return 1;
        }
        pollfd entry{static_cast<int>(fd), POLLIN, 0};
        unsigned char scratch[64];
        while (::syscall(SYS_poll, &entry, 1, 10000) > 0) {
            if (::syscall(SYS_read, fd, scratch, sizeof(scratch)) <= 0) {
                return 0;
            }
        }
        return 3;
    });
}

/// Polls until a refusal is logged, then a few passes more: the frames read meanwhile.
std::vector<Bytes> framesUntilRefused(ServerSocket& server, logtest::RecordingLog& log)
{
    std::vector<Bytes> read;
    std::vector<ServerSocket::Frame> frames;
    const auto collect = [&] {
        read.insert(read.end(), frames.begin(), frames.end());
        frames.clear();
    };
    (void)transporttest::eventually([&] {
        server.pollOnce(100, frames);
        collect();
        return !log.containing("refused connection").empty();
    });
    for (int pass = 0; pass < 3; ++pass) {
        server.pollOnce(50, frames);
        collect();
    }
    return read;
}

// A worker on record is its process, pid and start time: one killed without its shutdown
// command (the server's time-out, the OOM killer) stays on record, and a stranger of the same
// user that gets its pid is not let in for it.
TEST(ServerSocket, AStrangerOnTheProcessIdOfAKilledWorkerOnRecordIsRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a process a chosen id (clone3 set_tid)";
    }
    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    IdleMaster master; // the family: neither the worker nor the stranger is of it
    handler.familyRootPid = master.child.pid();
    ServerSocket server(&handler, &log, std::numeric_limits<std::size_t>::max());
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));

    Signal hold;
    testsupport::ChildGuard worker(
        transporttest::forkWorker([&] { return hold.await() ? 0 : 20; }));
    const pid_t workerPid = worker.pid();
    handler.registerWorker(workerPid);
    std::uint64_t workerStart = 0;
    ASSERT_TRUE(osapi::getProcessStartTicks(workerPid, workerStart));
    ASSERT_EQ(0, ::kill(workerPid, SIGKILL));
    (void)worker.exitCode(); // reaped: its pid is free
    // Start times count clock ticks (10 ms): only a process that chooses its id could take it
    // within the worker's own tick. Ours starts in a later one, as any other reuse would.
    const auto ticksNow = [] {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        const auto perSecond = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
        return static_cast<std::uint64_t>(now.tv_sec) * perSecond +
               static_cast<std::uint64_t>(now.tv_nsec) * perSecond / 1'000'000'000;
    };
    ASSERT_TRUE(transporttest::eventually([&] { return ticksNow() > workerStart; }));

    const pid_t stranger =
        strangerOnProcessId(workerPid, name, lengthPrefixed(frameOf(kCommand, patternOf(5))));
    ASSERT_EQ(workerPid, stranger) << "the pid was taken meanwhile: " << std::strerror(errno);
    testsupport::ChildGuard strangerGuard(stranger);
    EXPECT_TRUE(framesUntilRefused(server, log).empty()) << "the stranger's command was read";
    // 1: the connection was closed before the stranger's write; 3: it was kept open.
    const int code = strangerGuard.exitCode();
    EXPECT_TRUE(code == 0 || code == 1) << code;
    EXPECT_EQ(0u, server.connectionCount());
}

// What the family rule reads of the peer's pid is the connector's only while the connector has
// not been reaped: a connector that ended before the accept, whose pid a process of the family
// took meanwhile (here: what /proc says of it, through the probe), is refused where the kernel
// pins the peer (SO_PEERPIDFD). Where it does not (or says nothing), the pid is all there is, and
// a live member of the family gets in as before; where it says the peer ended, it does not.
TEST(ServerSocket, ThePeersPidfdDecidesWhetherWhatProcSaysOfItsPidIsTheConnectors)
{
    using agent::multiprocess::PeerPidfd;
    using agent::multiprocess::ProcessLink;
    enum class Kernel { PINS, UNSUPPORTED, SAYS_ENDED };
    struct Case {
        const char* what;
        Kernel kernel;
        bool connectorStays; // false: it ends and is reaped before the accept
        bool admitted;
    };
    const Case cases[] = {
        {"a live member, pinned", Kernel::PINS, true, true},
        {"a live member, by the pid alone", Kernel::UNSUPPORTED, true, true},
        {"a member the kernel says has ended", Kernel::SAYS_ENDED, true, false},
        {"an ended connector whose pid the family took", Kernel::PINS, false, false},
    };
    IdleMaster master;
    const pid_t masterPid = master.child.pid();
    std::uint64_t masterStart = 0;
    ASSERT_TRUE(osapi::getProcessStartTicks(masterPid, masterStart));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logtest::RecordingLog log;
        transporttest::HandlerDouble handler;
        handler.familyRootPid = masterPid;
        // The connector is the test's child, which /proc (as the probe reads it) makes the
        // master's: its pid's parent is the master, started after it.
        std::atomic<pid_t> connector{0};
        agent::multiprocess::PeerProbe probe;
        probe.readLink = [&](pid_t pid) {
            return pid == connector.load() ? ProcessLink{masterPid, masterStart + 1}
                                           : agent::multiprocess::readProcessLink(pid);
        };
        if (c.kernel != Kernel::PINS) {
            const int answer =
                c.kernel == Kernel::UNSUPPORTED ? PeerPidfd::UNSUPPORTED : PeerPidfd::ENDED;
            probe.openPidfd = [answer](int) { return answer; };
        }
        ServerSocket server(&handler, &log, std::numeric_limits<std::size_t>::max(), {}, probe);
        const std::string name = transporttest::uniqueName("wor_comp_test_");
        ASSERT_TRUE(server.create(name));
        const Bytes frame = frameOf(kCommand, patternOf(5));
        Signal connected;
        testsupport::ChildGuard child(transporttest::forkWorker([&] {
            if (c.connectorStays) {
                return sendAndStayUntilRead(name, frame);
            }
            const int fd = connectRaw(name);
            const Bytes stream = lengthPrefixed(frame);
            return fd >= 0 && writeAll(fd, stream.data(), stream.size()) ? 0 : 1;
        }));
        connector = child.pid();
        if (!c.connectorStays) {
            ASSERT_EQ(0, child.exitCode()) << "reaped before the server accepts";
        }
        std::vector<Bytes> read;
        std::vector<ServerSocket::Frame> frames;
        ASSERT_TRUE(transporttest::eventually([&] {
            server.pollOnce(100, frames);
            read.insert(read.end(), frames.begin(), frames.end());
            frames.clear();
            return !read.empty() || !log.containing("refused connection").empty();
        }));
        EXPECT_EQ(c.admitted, !read.empty());
        EXPECT_EQ(c.admitted, log.containing("refused connection").empty());
        if (c.connectorStays) {
            server.closeConnections(); // what the companion does once it read to the end
            // A refused connector may find the connection closed before its write (1).
            const int code = child.exitCode();
            EXPECT_TRUE(c.admitted ? code == 0 : code == 0 || code == 1) << code;
        }
    }
}

// A process of the same user that connects in a loop makes the companion walk /proc for every
// connection it refuses (two of them took 6.5 s of its CPU in 10 s): past its budget of refusals
// within a second the listener rests until that second is over, so a flood costs at most that
// many checks a second. Then it accepts again, and the family's frame gets through.
TEST(ServerSocket, ConnectFloodersCostTheCompanionItsRefusalBudgetASecondAndNoMore)
{
    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    IdleMaster master; // the flooders are not of its family
    handler.familyRootPid = master.child.pid();
    std::atomic<std::int64_t> now{5'000'000'000};
    ServerSocket server(&handler, &log, std::numeric_limits<std::size_t>::max(),
                        [&now] { return now.load(); });
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));
    Signal stop;
    const auto flood = [&] {
        const sockaddr_un address = agent::multiprocess::abstractSocketAddress(name);
        for (int attempt = 0; attempt < 100000 && !stop.await(0); ++attempt) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                ::usleep(1000); // the backlog is full: the companion does not take any now
            }
            ::close(fd);
        }
        return 0;
    };
    testsupport::ChildGuard first(transporttest::forkWorker(flood));
    testsupport::ChildGuard second(transporttest::forkWorker(flood));
    const std::uint64_t budget = ServerSocket::REFUSALS_PER_SECOND;
    std::vector<ServerSocket::Frame> frames;
    const auto pass = [&] {
        server.pollOnce(20, frames);
        return server.refusedCount();
    };
    ASSERT_TRUE(transporttest::eventually([&] { return pass() >= budget; }));
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(budget, pass()) << "refused past the budget within one second";
    }
    EXPECT_TRUE(server.listenerPaused());

    now += 1'000'000'000; // the next second: another budget, and no more
    ASSERT_TRUE(transporttest::eventually([&] { return pass() >= 2 * budget; }));
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(2 * budget, pass());
    }
    stop.give();
    EXPECT_EQ(0, first.exitCode());
    EXPECT_EQ(0, second.exitCode());
    EXPECT_EQ(1u, log.containing("refused connection").size()) << "counted, once a minute";

    now += 1'000'000'000;
    handler.familyRootPid = ::getpid();
    testsupport::ChildGuard worker(transporttest::forkWorker(
        [&] { return sendAndStayUntilRead(name, frameOf(kCommand, patternOf(9))); }));
    std::vector<Bytes> read;
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(20, frames);
        read.insert(read.end(), frames.begin(), frames.end());
        frames.clear();
        return !read.empty();
    }));
    EXPECT_EQ(frameOf(kCommand, patternOf(9)), read.front());
    server.closeConnections();
    EXPECT_EQ(0, worker.exitCode());
}

// The rule that replaces trusting ended peers: an ending worker shuts its connection down for
// writing and stays until the companion has accepted it (its process still proves the family)
// and read it to the end. A worker that sends and exits at once loses nothing, however late the
// companion gets to it.
TEST(SocketWorkerEventSender, AnEndingWorkerStaysUntilTheCompanionReadItsLastFrames)
{
    logtest::RecordingLog log;
    ServerSocket server(nullptr, &log, std::numeric_limits<std::size_t>::max());
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));
    // Small enough to wait in the socket's buffers before the companion accepts.
    const std::vector<Bytes> last = {patternOf(9, 1), patternOf(3000, 2)};
    Signal sent;
    testsupport::ChildGuard worker(transporttest::forkWorker([&] {
        transporttest::SilentLog workerLog;
        SocketWorkerEventSender sender(&workerLog, name, nullptr);
        for (const Bytes& payload : last) {
            Bytes& buffer = sender.beginEvent(kCommand);
            buffer.insert(buffer.end(), payload.begin(), payload.end());
            if (!sender.send()) {
                return 1;
            }
        }
        sent.give();
        sender.finish(30000);
        return 0;
    }));
    ASSERT_TRUE(sent.await());
    // The companion is late: had the worker ended at once, it would be gone and reaped now.
    const std::optional<int> endedEarly =
        testsupport::waitForChild(worker.pid(), std::chrono::milliseconds(300));
    EXPECT_FALSE(endedEarly.has_value()) << "the worker did not wait for the companion";
    std::vector<ServerSocket::Frame> frames;
    std::vector<ServerSocket::Frame> received;
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        received.insert(received.end(), frames.begin(), frames.end());
        return received.size() >= last.size() || !log.containing("refused connection").empty();
    }));
    EXPECT_EQ(
        (std::vector<ServerSocket::Frame>{frameOf(kCommand, last[0]), frameOf(kCommand, last[1])}),
        received);
    EXPECT_TRUE(log.containing("refused connection").empty());
    if (!endedEarly.has_value()) {
        // The companion closes the connection once read to the end: the worker ends then.
        ASSERT_TRUE(transporttest::eventually([&] {
            server.pollOnce(100, frames);
            return server.connectionCount() == 0;
        }));
        EXPECT_EQ(0, worker.exitCode());
    }
}

TEST(ServerSocket, FramesCompletedInOnePassComeInPollListOrder)
{
    logtest::RecordingLog log;
    ServerSocket server(nullptr, &log, std::numeric_limits<std::size_t>::max());
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));
    const int first = connectRaw(name);
    const int second = connectRaw(name);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::vector<ServerSocket::Frame> frames;
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return server.connectionCount() == 2;
    }));
    const Bytes fromSecond = lengthPrefixed(frameOf(kCommand, patternOf(4, 2)));
    const Bytes fromFirst = lengthPrefixed(frameOf(kCommand, patternOf(4, 1)));
    ASSERT_TRUE(writeAll(second, fromSecond.data(), fromSecond.size()));
    ASSERT_TRUE(writeAll(first, fromFirst.data(), fromFirst.size()));
    server.pollOnce(1000, frames);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(frameOf(kCommand, patternOf(4, 1)), frames[0]) << "the earlier connection first";
    EXPECT_EQ(frameOf(kCommand, patternOf(4, 2)), frames[1]);

    ::close(first);
    ::close(second);
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return server.connectionCount() == 0;
    }));
}

TEST(ServerSocket, FramesWaitingInTheSocketAreTakenInOnePassBoundedPerConnection)
{
    // A worker writes a cycle's frames back to back: those already in the socket come in the
    // pass that finds them (one poll, not one each), in order, at most 32 of one connection,
    // and each connection's frames keep the poll-list order.
    logtest::RecordingLog log;
    ServerSocket server(nullptr, &log, std::numeric_limits<std::size_t>::max());
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));
    const int busy = connectRaw(name);
    const int other = connectRaw(name);
    ASSERT_GE(busy, 0);
    ASSERT_GE(other, 0);
    std::vector<ServerSocket::Frame> frames;
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return server.connectionCount() == 2;
    }));
    std::vector<Bytes> fromBusy;
    Bytes stream;
    for (int i = 0; i < 40; ++i) {
        fromBusy.push_back(frameOf(kCommand, patternOf(600 + i, static_cast<unsigned char>(i))));
        const Bytes framed = lengthPrefixed(fromBusy.back());
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    const Bytes fromOther = frameOf(kCommand, patternOf(16, 0xEE));
    ASSERT_TRUE(writeAll(busy, stream.data(), stream.size()));
    const Bytes otherFramed = lengthPrefixed(fromOther);
    ASSERT_TRUE(writeAll(other, otherFramed.data(), otherFramed.size()));
    server.pollOnce(1000, frames);
    ASSERT_EQ(33u, frames.size()) << "32 of the busy connection, then the other's";
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(fromBusy[i], frames[i]) << i;
    }
    EXPECT_EQ(fromOther, frames[32]);
    server.pollOnce(1000, frames);
    ASSERT_EQ(8u, frames.size());
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(fromBusy[32 + i], frames[i]) << 32 + i;
    }

    ::close(busy);
    ::close(other);
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return server.connectionCount() == 0;
    }));
}

/// Read calls this thread has made so far (its I/O accounting counts read and readv alike).
std::uint64_t readCallsOfThisThread()
{
    FILE* io = std::fopen("/proc/thread-self/io", "re");
    if (io == nullptr) {
        return 0;
    }
    unsigned long long calls = 0;
    char line[128];
    while (std::fgets(line, sizeof line, io) != nullptr) {
        if (std::sscanf(line, "syscr: %llu", &calls) == 1) {
            break;
        }
    }
    std::fclose(io);
    return calls;
}

TEST(ServerSocket, BackToBackFramesCostOneReadEachAndArriveWhole)
{
    // The rest of a payload and the header after it come in one read: empty frames, a frame
    // above the message size (skipped) and large ones among them change nothing of what
    // arrives, and the frames of one pass need a read each, not two.
    logtest::RecordingLog log;
    ServerSocket server(nullptr, &log, 100000);
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));
    const int fd = connectRaw(name);
    ASSERT_GE(fd, 0);
    std::vector<ServerSocket::Frame> frames;
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return server.connectionCount() == 1;
    }));
    const std::size_t sizes[] = {0, 1, 600, 4092, 0, 150000, 3, 70000, 2, 0, 9000, 5};
    std::vector<Bytes> expected;
    Bytes stream;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const Bytes frame = frameOf(kCommand, patternOf(sizes[i], static_cast<unsigned char>(i)));
        if (frame.size() <= 100000) {
            expected.push_back(frame);
        }
        const Bytes framed = lengthPrefixed(frame);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    // A frame of no bytes at all (not even a command id) comes as it is.
    const Bytes empty = lengthPrefixed(Bytes{});
    stream.insert(stream.end(), empty.begin(), empty.end());
    expected.push_back(Bytes{});
    std::thread writer([&] { EXPECT_TRUE(writeAll(fd, stream.data(), stream.size())); });
    std::vector<Bytes> arrived;
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        arrived.insert(arrived.end(), frames.begin(), frames.end());
        return arrived.size() >= expected.size();
    }));
    writer.join();
    ASSERT_EQ(expected.size(), arrived.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], arrived[i]) << "frame " << i;
    }
    EXPECT_EQ(1u, log.containing("Message will be skipped.").size());

    // A cycle's worth of frames already in the socket: one pass takes 32 of them with a read
    // each and one for the first header (two a frame would be 64).
    stream.clear();
    expected.clear();
    for (int i = 0; i < 32; ++i) {
        expected.push_back(
            frameOf(kCommand, patternOf(300 + 37 * i, static_cast<unsigned char>(i))));
        const Bytes framed = lengthPrefixed(expected.back());
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    ASSERT_TRUE(writeAll(fd, stream.data(), stream.size()));
    const std::uint64_t readsBefore = readCallsOfThisThread();
    server.pollOnce(1000, frames);
    const std::uint64_t reads = readCallsOfThisThread() - readsBefore;
    EXPECT_EQ(expected, frames);
    // The counter's own file reads add a few.
    EXPECT_LE(reads, 33u + 4u);

    // A frame that comes alone, as a worker hands on each finished path: a read for its header
    // and one for its payload, without asking the socket what it holds. Small and large ones,
    // with and without a spare buffer from the frames before (each pass returns the last
    // pass's frames as spares).
    for (const std::size_t size : {600, 3, 4091, 9000, 600}) {
        const Bytes alone = frameOf(kCommand, patternOf(size, 0x5A));
        const Bytes framed = lengthPrefixed(alone);
        ASSERT_TRUE(writeAll(fd, framed.data(), framed.size()));
        const std::uint64_t askedBefore = t_fionreadCalls;
        const std::uint64_t readsBeforeAlone = readCallsOfThisThread();
        server.pollOnce(1000, frames);
        const std::uint64_t readsAlone = readCallsOfThisThread() - readsBeforeAlone;
        const std::uint64_t asked = t_fionreadCalls - askedBefore;
        ASSERT_EQ(1u, frames.size()) << size;
        EXPECT_EQ(alone, frames[0]) << size;
        EXPECT_LE(readsAlone, 2u + 4u) << size;
        // Only a frame beyond its first room asks how much of it has come.
        EXPECT_EQ(alone.size() <= 4096 ? 0u : 1u, asked) << size;
    }
    ::close(fd);
}

/// Bytes the peer has not read yet of what this end wrote.
std::size_t unreadByPeer(int fd)
{
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

TEST(ServerSocket, AnnouncedLengthsAreNeverAllocatedAndFramesInProgressShareOneBound)
{
    // Before, each connection got a buffer of its announced length at once: 48 connections
    // sending a 16 MiB length and one byte took the companion from 26 to 795 MiB.
    constexpr std::size_t kConnections = 32;
    constexpr std::size_t kBound = 4 << 20;
    logtest::RecordingLog log;
    ServerSocket server(nullptr, &log, std::numeric_limits<std::size_t>::max());
    server.limitBufferedBytes(kBound);
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    ASSERT_TRUE(server.create(name));
    std::vector<int> peers;
    std::vector<ServerSocket::Frame> frames;
    for (std::size_t i = 0; i < kConnections; ++i) {
        // One at a time: the listener's backlog is short and this thread also accepts.
        peers.push_back(connectRaw(name));
        ASSERT_GE(peers.back(), 0);
        ASSERT_TRUE(transporttest::eventually([&] {
            server.pollOnce(100, frames);
            return server.connectionCount() == i + 1;
        }));
    }
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    const std::size_t heapBefore = allocationtest::liveHeapBytes();
#endif
    Bytes start(4);
    std::memcpy(start.data(), &agent::multiprocess::MAX_COMMAND_FRAME_SIZE, 4);
    start.push_back(0x11);
    for (const int peer : peers) {
        ASSERT_TRUE(writeAll(peer, start.data(), start.size()));
    }
    const auto allRead = [&] {
        return std::all_of(peers.begin(), peers.end(),
                           [](int peer) { return peer < 0 || unreadByPeer(peer) == 0; });
    };
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return allRead();
    }));
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(kConnections, server.connectionCount()) << "one byte of a frame is no offence";
    EXPECT_LE(server.bufferedBytes(), kConnections * 4096);
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    EXPECT_LT(allocationtest::liveHeapBytes() - heapBefore, std::size_t{1} << 20)
        << "the announced 16 MiB per connection must not be allocated";
#endif

    // Every connection goes on with 512 KiB: together they would pass the bound, so
    // connections are closed (their partial frames dropped) until the rest fits.
    const Bytes more = patternOf(512 << 10);
    std::vector<std::size_t> sent(kConnections, 0);
    std::vector<bool> closed(kConnections, false);
    std::size_t peakBuffered = 0;
    ASSERT_TRUE(transporttest::eventually([&] {
        for (std::size_t i = 0; i < kConnections; ++i) {
            if (closed[i] || sent[i] == more.size()) {
                continue;
            }
            const ssize_t written = ::send(peers[i], more.data() + sent[i], more.size() - sent[i],
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written > 0) {
                sent[i] += static_cast<std::size_t>(written);
            } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                closed[i] = true;
            }
        }
        server.pollOnce(20, frames);
        peakBuffered = std::max(peakBuffered, server.bufferedBytes());
        for (std::size_t i = 0; i < kConnections; ++i) {
            if (!closed[i] && sent[i] == more.size() && unreadByPeer(peers[i]) != 0) {
                return false;
            }
            if (!closed[i] && sent[i] < more.size()) {
                return false;
            }
        }
        return true;
    }));
    for (std::size_t i = 0; i < kConnections; ++i) {
        // One that was closed after its last byte went out reads the end of the stream.
        unsigned char byte = 0;
        const ssize_t count = ::recv(peers[i], &byte, 1, MSG_DONTWAIT);
        closed[i] = closed[i] || count == 0 || (count < 0 && errno == ECONNRESET);
    }
    const auto dropped = static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true));
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, kConnections) << "those within the bound keep their frames";
    EXPECT_EQ(dropped, server.overBoundCount());
    EXPECT_EQ(kConnections - dropped, server.connectionCount());
    EXPECT_LE(peakBuffered, kBound);
#ifdef ZQ_TEST_COUNTS_ALLOCATIONS
    EXPECT_LT(allocationtest::liveHeapBytes() - heapBefore, kBound + (std::size_t{1} << 20));
#endif
    const std::vector<std::string> warnings =
        log.containing("of the 4194304 bytes for frames in progress while others wait");
    ASSERT_EQ(1u, warnings.size()) << "throttled";
    EXPECT_NE(std::string::npos, warnings[0].find("1 dropped since the last report"));

    // Closed connections give their share back; an honest frame then gets through.
    for (int& peer : peers) {
        ::close(peer);
    }
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return server.connectionCount() == 0;
    }));
    EXPECT_EQ(0u, server.bufferedBytes());
    const int honest = connectRaw(name);
    ASSERT_GE(honest, 0);
    const Bytes stream = lengthPrefixed(frameOf(kCommand, patternOf(70000, 3)));
    ASSERT_TRUE(writeAll(honest, stream.data(), stream.size()));
    ASSERT_TRUE(transporttest::eventually([&] {
        server.pollOnce(100, frames);
        return !frames.empty();
    }));
    EXPECT_EQ(frameOf(kCommand, patternOf(70000, 3)), frames.at(0));
    ::close(honest);
}

/// The stream of a frame's header announcing `length` bytes and the first `count` of them.
Bytes partialFrame(std::uint32_t length, std::size_t count)
{
    Bytes bytes(sizeof(length));
    std::memcpy(bytes.data(), &length, sizeof(length));
    const Bytes payload = patternOf(count, 9);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

/// Writes what it can of `bytes` from `sent` on without blocking; false when the peer closed.
bool sendSome(int fd, const Bytes& bytes, std::size_t& sent)
{
    if (sent == bytes.size()) {
        return true;
    }
    const ssize_t written =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
        sent += static_cast<std::size_t>(written);
    }
    return written >= 0 || errno == EAGAIN || errno == EINTR;
}

/// A listening server and connections to it, accepted one by one.
struct BoundedServer {
    explicit BoundedServer(std::size_t bound, agent::multiprocess::SteadyClock clock = {})
        : server(&handler, &log, std::numeric_limits<std::size_t>::max(), std::move(clock))
    {
        server.limitBufferedBytes(bound);
        EXPECT_TRUE(server.create(name));
    }
    ~BoundedServer()
    {
        for (const int peer : peers) {
            ::close(peer);
        }
    }
    int connect()
    {
        peers.push_back(connectRaw(name));
        const std::size_t expected = server.connectionCount() + 1;
        EXPECT_TRUE(transporttest::eventually([&] {
            server.pollOnce(20, frames);
            collect();
            return server.connectionCount() == expected;
        }));
        return peers.back();
    }
    /// One pass; the frames it completed are kept in `delivered`.
    void pass(int timeoutMs = 20)
    {
        server.pollOnce(timeoutMs, frames);
        collect();
    }
    void collect()
    {
        for (const ServerSocket::Frame& frame : frames) {
            delivered.push_back(frame);
        }
    }

    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    std::string name = transporttest::uniqueName("wor_comp_test_");
    ServerSocket server;
    std::vector<int> peers;
    std::vector<ServerSocket::Frame> frames;
    std::vector<Bytes> delivered;
};

TEST(ServerSocket, SilentPartialFramesThatFillTheBoundCannotStarveTheOtherWorkers)
{
    // Two peers each send half the bound's worth of a 16 MiB frame and go silent. Before, every
    // other worker's next frame found no room and its connection was closed: all their commands
    // were lost while the two held on. Now the one that waits for room has the two closed, since
    // they hold more than their share while it waits.
    constexpr std::size_t kBound = 4 << 20;
    BoundedServer bounded(kBound);
    const int firstHog = bounded.connect();
    const int secondHog = bounded.connect();
    const int worker = bounded.connect();
    const Bytes hold = partialFrame(agent::multiprocess::MAX_COMMAND_FRAME_SIZE, kBound / 2 - 4);
    std::size_t firstSent = 0;
    std::size_t secondSent = 0;
    ASSERT_TRUE(transporttest::eventually([&] {
        EXPECT_TRUE(sendSome(firstHog, hold, firstSent));
        EXPECT_TRUE(sendSome(secondHog, hold, secondSent));
        bounded.pass();
        return firstSent == hold.size() && secondSent == hold.size() &&
               unreadByPeer(firstHog) == 0 && unreadByPeer(secondHog) == 0;
    }));
    ASSERT_GT(bounded.server.bufferedBytes(), kBound - 4096) << "the bound is taken";

    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 20; ++i) {
        sent.push_back(frameOf(kCommand, patternOf(10000, static_cast<unsigned char>(i))));
        const Bytes framed = lengthPrefixed(sent.back());
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    std::size_t workerSent = 0;
    ASSERT_TRUE(transporttest::eventually([&] {
        EXPECT_TRUE(sendSome(worker, stream, workerSent));
        bounded.pass();
        return bounded.delivered.size() == sent.size();
    })) << bounded.delivered.size()
        << " of " << sent.size() << " frames arrived";
    EXPECT_EQ(sent, bounded.delivered);
    EXPECT_TRUE(closedByPeer(firstHog, 1000));
    EXPECT_TRUE(closedByPeer(secondHog, 1000));
    EXPECT_EQ(2u, bounded.server.overBoundCount());
    EXPECT_EQ(1u, bounded.server.connectionCount()) << "the worker keeps its connection";
    const std::vector<std::string> warnings = bounded.log.containing("more than its share");
    ASSERT_EQ(1u, warnings.size()) << "throttled";
}

TEST(ServerSocket, AFrameThatReceivesNothingForTheTimeOutIsDroppedAndOneThatTricklesIsNot)
{
    std::atomic<std::int64_t> now{1'000'000'000};
    BoundedServer bounded(agent::multiprocess::MAX_BUFFERED_FRAME_BYTES,
                          [&] { return now.load(); });
    bounded.handler.partialFrameTimeoutMs = 5000;
    const int stalled = bounded.connect();
    const int trickling = bounded.connect();
    const int idle = bounded.connect();
    const Bytes frame = frameOf(kCommand, patternOf(1000, 4));
    const Bytes stream = lengthPrefixed(frame);
    std::size_t stalledSent = 0;
    std::size_t tricklingSent = 0;
    const auto step = [&](int fd, std::size_t& sent, std::size_t count) {
        const Bytes part(stream.begin() + static_cast<std::ptrdiff_t>(sent),
                         stream.begin() + static_cast<std::ptrdiff_t>(sent + count));
        ASSERT_TRUE(writeAll(fd, part.data(), part.size()));
        sent += count;
        ASSERT_TRUE(transporttest::eventually([&] {
            bounded.pass(0);
            return unreadByPeer(fd) == 0;
        }));
    };
    step(stalled, stalledSent, 100);
    step(trickling, tricklingSent, 100);
    // Nine seconds go by; the trickling peer sends a little every second, the stalled one and
    // the idle connection (between frames) nothing.
    for (int second = 0; second < 9; ++second) {
        now += 1'000'000'000;
        step(trickling, tricklingSent, 50);
        bounded.pass(0);
    }
    EXPECT_TRUE(closedByPeer(stalled, 1000)) << "no byte of its frame for more than 5 s";
    EXPECT_EQ(1u, bounded.server.stalledCount());
    EXPECT_EQ(2u, bounded.server.connectionCount()) << "the trickling and the idle connection stay";
    step(trickling, tricklingSent, stream.size() - tricklingSent);
    EXPECT_EQ(std::vector<Bytes>{frame}, bounded.delivered);
    const std::vector<std::string> warnings =
        bounded.log.containing("received nothing of its frame for");
    ASSERT_EQ(1u, warnings.size());
    EXPECT_NE(std::string::npos, warnings[0].find("(100 of 1004 bytes arrived)")) << warnings[0];
    unsigned char byte = 0;
    EXPECT_EQ(-1, ::recv(idle, &byte, 1, MSG_DONTWAIT)) << "the idle connection is still open";
}

TEST(ServerSocket, WhenEveryHolderWaitsForRoomTheLargestGoesAndTheOtherFrameArrives)
{
    // Two honest frames that do not fit the bound together, each half there: both end up
    // waiting for room that neither would ever give back. One is closed; the other arrives.
    constexpr std::size_t kBound = 256 << 10;
    constexpr std::size_t kHalf = 120 << 10;
    BoundedServer bounded(kBound);
    const int first = bounded.connect();
    const int second = bounded.connect();
    const Bytes firstFrame = frameOf(kCommand, patternOf(200 << 10, 1));
    const Bytes secondFrame = frameOf(kCommand, patternOf(200 << 10, 2));
    const Bytes firstStream = lengthPrefixed(firstFrame);
    const Bytes secondStream = lengthPrefixed(secondFrame);
    for (const auto& [fd, stream] : {std::pair{first, &firstStream}, {second, &secondStream}}) {
        ASSERT_TRUE(writeAll(fd, stream->data(), kHalf));
        ASSERT_TRUE(transporttest::eventually([&, fd = fd] {
            bounded.pass();
            return unreadByPeer(fd) == 0;
        }));
    }
    std::size_t firstSent = kHalf;
    std::size_t secondSent = kHalf;
    bool firstOpen = true;
    bool secondOpen = true;
    ASSERT_TRUE(transporttest::eventually([&] {
        firstOpen = firstOpen && sendSome(first, firstStream, firstSent);
        secondOpen = secondOpen && sendSome(second, secondStream, secondSent);
        bounded.pass();
        return !bounded.delivered.empty() && bounded.server.connectionCount() == 1;
    })) << bounded.delivered.size()
        << " delivered, " << bounded.server.waitingForRoomCount() << " waiting";
    ASSERT_EQ(1u, bounded.delivered.size());
    EXPECT_TRUE(bounded.delivered[0] == firstFrame || bounded.delivered[0] == secondFrame);
    EXPECT_EQ(1u, bounded.server.overBoundCount());
    EXPECT_EQ(0u, bounded.server.waitingForRoomCount());
}

TEST(ServerSocket, AFrameWithoutRoomWaitsWhileTheHoldersFinishTheirsAndNoneIsLost)
{
    // The late frame is read first in each pass and finds no room: before, its connection was
    // closed with the frame. Now it is left in the socket until the holders, whose bytes are
    // there, are through. Only a holder above its share (the bound over the connections with
    // frames in progress) goes, and only while another connection waits: one exactly at its
    // share stays, and so does a late frame above its share while nobody else waits. Sizes are
    // of the streams (4 bytes of length, then the frame); what each holds before the rest comes
    // is its staged bytes less the length.
    struct Stream {
        std::size_t frame;
        std::size_t staged;
    };
    struct Case {
        const char* what;
        std::size_t bound;
        Stream late;
        std::vector<Stream> holders;
    };
    const Case cases[] = {
        {"holders within their share",
         303 << 10,
         {150 << 10, 40 << 10},
         {{100 << 10, 90 << 10}, {100 << 10, 90 << 10}}},
        {"holders at exactly their share",
         300 << 10,
         {150 << 10, 40 << 10},
         {{120 << 10, (100 << 10) + 4}, {120 << 10, (100 << 10) + 4}}},
        {"a late frame above its share while no other connection waits",
         300 << 10,
         {280 << 10, 200 << 10},
         {{60 << 10, 30 << 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BoundedServer bounded(c.bound);
        std::vector<std::pair<int, Bytes>> frames;
        std::vector<std::size_t> staged;
        for (const Stream& stream : {c.late}) {
            frames.emplace_back(bounded.connect(), frameOf(kCommand, patternOf(stream.frame, 1)));
            staged.push_back(stream.staged);
        }
        for (const Stream& stream : c.holders) {
            const auto seed = static_cast<unsigned char>(frames.size() + 1);
            frames.emplace_back(bounded.connect(),
                                frameOf(kCommand, patternOf(stream.frame, seed)));
            staged.push_back(stream.staged);
        }
        std::vector<Bytes> streams;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            streams.push_back(lengthPrefixed(frames[i].second));
            const int fd = frames[i].first;
            ASSERT_TRUE(writeAll(fd, streams[i].data(), staged[i]));
            ASSERT_TRUE(transporttest::eventually([&] {
                bounded.pass();
                return unreadByPeer(fd) == 0;
            }));
        }
        ASSERT_EQ(0u, bounded.server.overBoundCount()) << "the staged bytes fit the bound";
        // The rests of the holders first, so that they wait in their sockets, then the late one's.
        for (std::size_t i = 1; i <= frames.size(); ++i) {
            const std::size_t at = i % frames.size();
            ASSERT_TRUE(writeAll(frames[at].first, streams[at].data() + staged[at],
                                 streams[at].size() - staged[at]));
        }
        ASSERT_TRUE(transporttest::eventually([&] {
            bounded.pass();
            EXPECT_LE(bounded.server.bufferedBytes(), c.bound);
            return bounded.delivered.size() == frames.size() ||
                   bounded.server.overBoundCount() != 0;
        })) << bounded.delivered.size()
            << " delivered";
        EXPECT_EQ(0u, bounded.server.overBoundCount())
            << bounded.log.containing("more than its share").size() << " warned";
        ASSERT_EQ(frames.size(), bounded.delivered.size());
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].second, bounded.delivered[i - 1]) << "holder " << i;
        }
        EXPECT_EQ(frames[0].second, bounded.delivered.back()) << "the late frame after the others";
        EXPECT_EQ(frames.size(), bounded.server.connectionCount());
    }
}

// A frame whose buffer needs exactly the bound's room is taken whole, whether its bytes come at
// once or in parts (the buffer then grows to the bound itself).
TEST(ServerSocket, AFrameThatNeedsExactlyTheBoundsRoomIsTaken)
{
    for (const std::size_t size : {std::size_t{1000}, std::size_t{4096}, std::size_t{100000}}) {
        for (const bool inParts : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (inParts ? " in parts" : " at once"));
            const Bytes frame = frameOf(kCommand, patternOf(size - 4, 5));
            ASSERT_EQ(size, frame.size());
            BoundedServer bounded(frame.size());
            const int peer = bounded.connect();
            const Bytes stream = lengthPrefixed(frame);
            const std::size_t first = inParts ? stream.size() / 2 : stream.size();
            for (const auto& [from, to] :
                 {std::pair{std::size_t{0}, first}, {first, stream.size()}}) {
                if (from == to) {
                    continue;
                }
                ASSERT_TRUE(writeAll(peer, stream.data() + from, to - from));
                ASSERT_TRUE(transporttest::eventually([&] {
                    bounded.pass();
                    return unreadByPeer(peer) == 0 || bounded.server.connectionCount() == 0;
                }));
            }
            EXPECT_EQ(std::vector<Bytes>{frame}, bounded.delivered);
            EXPECT_EQ(0u, bounded.server.overBoundCount());
            EXPECT_EQ(1u, bounded.server.connectionCount());
        }
    }
}

TEST(SocketWorkerEventSender, SendsBeforeTheCompanionListensWaitOnceThenConnect)
{
    Companion companion;
    logtest::RecordingLog workerLog;
    transporttest::HandlerDouble workerHandler;
    SocketWorkerEventSender sender(&workerLog, companion.name, &workerHandler);

    // The companion is late: one wait, then the command stays queued.
    Bytes& buffer = sender.beginEvent(kCommand);
    buffer.push_back(1);
    EXPECT_FALSE(sender.send());
    EXPECT_EQ(1, workerHandler.waits.load());
    EXPECT_EQ(1000, workerHandler.lastWaitMs);
    EXPECT_EQ(1u, workerLog.containing("Postponing `send()` operation").size());
    EXPECT_TRUE(workerLog.containing("Worker connecting to Companion failed").empty())
        << "failures of the first seconds stay quiet";

    // It comes up while the worker waits: the second connect gets through.
    workerHandler.onWait = [&] {
        companion.start();
        return true;
    };
    EXPECT_TRUE(sender.send());
    EXPECT_EQ(2, workerHandler.waits.load());
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ((std::vector<Bytes>{{1}}), companion.receiver->payloads());

    // Connected now: no more waiting.
    EXPECT_TRUE(sender.send());
    EXPECT_EQ(2, workerHandler.waits.load());
}

TEST(SocketWorkerEventSender, ReconnectsAfterTheCompanionClosedTheConnection)
{
    Companion companion;
    companion.start();
    logtest::RecordingLog workerLog;
    SocketWorkerEventSender sender(&workerLog, companion.name, nullptr);
    sender.beginEvent(kCommand).push_back(1);
    ASSERT_TRUE(sender.send());
    ASSERT_TRUE(companion.receiver->waitFor(1));

    // The companion goes (its connections with it) and a new one listens under the name.
    companion.stop();
    companion.start();
    sender.beginEvent(kCommand).push_back(2);
    EXPECT_FALSE(sender.send()) << "the old connection is gone";
    EXPECT_FALSE(sender.isConnected());
    EXPECT_EQ(1u, workerLog.containing("broken pipe. Setting to disconnected.").size());
    EXPECT_TRUE(sender.send()) << "the next try connects anew";
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ((std::vector<Bytes>{{2}}), companion.receiver->payloads());
}

TEST(SocketWorkerEventSender, AFrameCutOffMidwayNeverContinuesOnTheSameConnection)
{
    // A listener that accepts nothing and reads nothing: the frame cannot get through, and
    // each write stops after part of it when the send time-out runs out.
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = agent::multiprocess::abstractSocketAddress(name);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listener, 4));

    logtest::RecordingLog workerLog;
    transporttest::HandlerDouble workerHandler;
    workerHandler.socketTimeout = 1;
    SocketWorkerEventSender sender(&workerLog, name, &workerHandler);
    const Bytes payload = patternOf(4u << 20);
    Bytes& buffer = sender.beginEvent(kCommand);
    buffer.insert(buffer.end(), payload.begin(), payload.end());
    EXPECT_FALSE(sender.send());
    EXPECT_FALSE(sender.isConnected());

    // Each connection that got part of the frame was closed by the worker: the listener reads
    // a partial frame and then the end, never the next frame glued to a half one.
    int connections = 0;
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            break;
        }
        ++connections;
        std::size_t received = 0;
        std::vector<unsigned char> scratch(1 << 16);
        for (;;) {
            const ssize_t count = ::read(fd, scratch.data(), scratch.size());
            if (count > 0) {
                received += static_cast<std::size_t>(count);
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                ADD_FAILURE() << "connection " << connections << " left open: errno " << errno;
                break;
            }
        }
        EXPECT_GT(received, 0u);
        EXPECT_LT(received, payload.size() + 8) << "connection " << connections;
        ::close(fd);
    }
    EXPECT_EQ(1, connections) << "after a time-out the frame waits for the next turn";
    ::close(listener);

    // A companion that reads gets the whole frame in one piece (the next connection's send
    // time-out leaves a loaded machine's companion time to read 4 MiB).
    workerHandler.socketTimeout = 60;
    Companion companion(std::numeric_limits<std::size_t>::max(), name);
    companion.start();
    EXPECT_TRUE(sender.send());
    ASSERT_TRUE(companion.receiver->waitFor(1));
    EXPECT_EQ(payload, companion.receiver->payloads()[0]);
}

/// A command of fixed bytes, as the worker's command queue holds it.
class BytesEvent final : public agent::multiprocess::WorkerEventBase {
public:
    explicit BytesEvent(Bytes payload) : m_payload(std::move(payload)) {}
    bool send(agent::multiprocess::IWorkerEventSender* sender, util::Log* /*log*/) override
    {
        Bytes& buffer = sender->beginEvent(kCommand);
        buffer.insert(buffer.end(), m_payload.begin(), m_payload.end());
        return sender->send();
    }

private:
    Bytes m_payload;
};

TEST(SocketWorkerEventSender, ACompanionThatStopsReadingHoldsASendOnlyForTheTimeOut)
{
    // A peer that accepts the connection and never reads, with no time-out configured: the
    // frame is larger than the socket takes, so the write has to give up on its own.
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = agent::multiprocess::abstractSocketAddress(name);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listener, 4));
    auto accepted = std::async(std::launch::async, [listener] {
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    });

    logtest::RecordingLog workerLog;
    transporttest::HandlerDouble workerHandler;
    ASSERT_EQ(0, workerHandler.socketTimeout);
    SocketWorkerEventSender sender(&workerLog, name, &workerHandler);
    util::RuntimeConfig config;
    agent::multiprocess::CmdQueue queue(agent::multiprocess::CmdQueue::DebugLogger(
        &workerLog, config.registerBoolean("debugLogCompanionWorkerNative", false)));
    queue.setSender(&sender);
    const Bytes payload = patternOf(4u << 20, 5);
    ASSERT_TRUE(queue.push(std::make_unique<BytesEvent>(payload)));

    auto sending = std::async(std::launch::async, [&queue] { queue.sendPending(); });
    const bool returned = sending.wait_for(transporttest::kArrives) == std::future_status::ready;
    if (!testsupport::ready(accepted, transporttest::kArrives, "the sender to connect")) {
        ::shutdown(listener, SHUT_RDWR); // ends the accept: the test fails instead of hanging
    }
    const int peer = accepted.get();
    ASSERT_GE(peer, 0);
    // Without the time-out the write waits for the peer; closing it ends the wait either way.
    ::close(peer);
    sending.get();
    ::close(listener);
    ASSERT_TRUE(returned) << "the send waited on a companion that does not read";
    EXPECT_EQ(1u, queue.size()) << "the command stays queued";

    // A companion that reads: the next turn delivers the frame whole.
    Companion companion(std::numeric_limits<std::size_t>::max(), name);
    companion.start();
    queue.sendPending();
    EXPECT_EQ(0u, queue.size());
    ASSERT_TRUE(companion.receiver->waitFor(1));
    ASSERT_EQ(1u, companion.receiver->payloads().size());
    EXPECT_EQ(payload, companion.receiver->payloads()[0]);
}

/// A command whose payload begins with its number, padded to `size` bytes.
Bytes numbered(std::uint32_t number, std::size_t size)
{
    Bytes payload = patternOf(std::max<std::size_t>(size, sizeof(number)), number);
    std::memcpy(payload.data(), &number, sizeof(number));
    return payload;
}

std::uint32_t numberOf(const Bytes& payload)
{
    std::uint32_t number = 0;
    std::memcpy(&number, payload.data(), sizeof(number));
    return number;
}

/// The payloads (after the command id) of the whole frames at the start of a byte stream.
std::vector<Bytes> wholeFrames(const Bytes& stream)
{
    std::vector<Bytes> payloads;
    std::size_t at = 0;
    for (;;) {
        std::uint32_t length = 0;
        if (stream.size() - at < sizeof(length)) {
            return payloads;
        }
        std::memcpy(&length, stream.data() + at, sizeof(length));
        if (stream.size() - at - sizeof(length) < length || length < 4) {
            return payloads;
        }
        const auto* first = stream.data() + at + sizeof(length) + 4;
        payloads.emplace_back(first, first + (length - 4));
        at += sizeof(length) + length;
    }
}

/// Reads exactly `count` bytes, waiting at most the arrival bound for each part.
Bytes readExactly(int fd, std::size_t count)
{
    Bytes bytes(count);
    std::size_t got = 0;
    while (got < count) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 30000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, bytes.data() + got, count - got, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    bytes.resize(got);
    return bytes;
}

/// What the socket holds now, up to its end or the first moment it holds nothing.
Bytes readWaiting(int fd)
{
    Bytes bytes;
    unsigned char scratch[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            bytes.insert(bytes.end(), scratch, scratch + n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return bytes;
        }
    }
}

/// A listener under a companion's name that the test reads by hand.
struct RawListener {
    explicit RawListener(std::string socketName) : name(std::move(socketName))
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = agent::multiprocess::abstractSocketAddress(name);
        bound = fd >= 0 &&
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                ::listen(fd, 4) == 0;
    }
    ~RawListener() { close(); }
    void close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    std::string name;
    int fd = -1;
    bool bound = false;
};

/// A worker's command queue over a real socket sender, as the handler sets them up.
struct SendingWorker {
    SendingWorker(const std::string& name, std::int32_t socketTimeout)
        : sender(&log, name, &handler)
    {
        handler.socketTimeout = socketTimeout;
        queue.setSender(&sender);
    }
    void pushNumbered(std::uint32_t first, std::uint32_t count, std::size_t size)
    {
        for (std::uint32_t i = first; i < first + count; ++i) {
            ASSERT_TRUE(queue.push(std::make_unique<BytesEvent>(numbered(i, size))));
        }
    }
    /// The connection the test's peer accepts, its first frame (number 1000) read, and its send
    /// buffer made small, so that a batch of a few kilobytes fills it.
    int connectTo(RawListener& listener)
    {
        pushNumbered(1000, 1, 8);
        queue.sendPending();
        const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0 || readExactly(peer, 4 + 4 + 8).size() != 16) {
            return -1;
        }
        const int small = 4096;
        if (::setsockopt(sender.descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) {
            return -1;
        }
        return peer;
    }

    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    util::RuntimeConfig config;
    SocketWorkerEventSender sender;
    agent::multiprocess::CmdQueue queue{agent::multiprocess::CmdQueue::DebugLogger(
        &log, config.registerBoolean("debugLogCompanionWorkerNative", false))};
};

TEST(SocketWorkerEventSender, TheCommandsThatAreReadyLeaveInBatchesWithinTheBound)
{
    using Sender = SocketWorkerEventSender;
    const auto times = [](std::size_t count, std::size_t size) {
        return std::vector<std::size_t>(count, size);
    };
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::uint64_t writes;
    };
    // Ten frames of these fill a batch's bytes (command id included).
    constexpr std::size_t kTenth = Sender::MAX_BATCH_BYTES / 10 - 4;
    const std::vector<Case> cases = {
        {"small commands: a batch holds as many frames as the companion reads in a pass",
         times(100, 16), (100 + Sender::MAX_BATCH_FRAMES - 1) / Sender::MAX_BATCH_FRAMES},
        {"larger commands: a batch holds as many bytes as the bound", times(40, kTenth), 4},
        {"a command above the bound ends its batch and is written from where it lies",
         {16, 3 * Sender::MAX_BATCH_BYTES, 16, 16},
         2},
        {"one command: one write, at once", {16}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Companion companion;
        companion.start();
        SendingWorker worker(companion.name, 60);
        std::vector<Bytes> expected;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            expected.push_back(numbered(static_cast<std::uint32_t>(i), c.sizes[i]));
            ASSERT_TRUE(worker.queue.push(std::make_unique<BytesEvent>(expected.back())));
        }
        worker.queue.sendPending();
        EXPECT_EQ(0u, worker.queue.size());
        EXPECT_EQ(c.writes, worker.sender.writeCalls());
        ASSERT_TRUE(companion.receiver->waitFor(expected.size()));
        EXPECT_TRUE(expected == companion.receiver->payloads()) << "in order, whole, once each";
    }
}

void ignoreSignal(int) {}

/// Interrupts a thread's blocking calls: a handler for SIGUSR2 without SA_RESTART, so that a
/// write in progress returns what it wrote so far (or EINTR when nothing).
class Interruptions {
public:
    Interruptions()
    {
        struct sigaction interrupting {};
        interrupting.sa_handler = ignoreSignal;
        sigemptyset(&interrupting.sa_mask);
        m_installed = ::sigaction(SIGUSR2, &interrupting, &m_previous) == 0;
    }
    ~Interruptions()
    {
        if (m_installed) {
            ::sigaction(SIGUSR2, &m_previous, nullptr);
        }
    }
    Interruptions(const Interruptions&) = delete;
    Interruptions& operator=(const Interruptions&) = delete;

    /// Signals `thread` until the sender has begun more than `calls` write calls: the write in
    /// progress then was cut short, and the sender went on with another one.
    bool untilAnotherWrite(std::thread& thread, const SocketWorkerEventSender& sender,
                           std::uint64_t calls)
    {
        return m_installed && transporttest::eventually([&] {
                   ::pthread_kill(thread.native_handle(), SIGUSR2);
                   return sender.writeCalls() > calls;
               });
    }

private:
    struct sigaction m_previous {};
    bool m_installed = false;
};

/// One sendPending of the worker's queue on a thread of its own.
class SendingTurn {
public:
    explicit SendingTurn(agent::multiprocess::CmdQueue& queue)
        : m_finished(m_done.get_future()), m_thread([this, &queue] {
              queue.sendPending();
              m_done.set_value();
          })
    {
    }
    ~SendingTurn() { m_thread.join(); }
    SendingTurn(const SendingTurn&) = delete;
    SendingTurn& operator=(const SendingTurn&) = delete;

    bool finished()
    {
        return m_finished.wait_for(transporttest::kArrives) == std::future_status::ready;
    }
    std::thread& thread() { return m_thread; }

private:
    std::promise<void> m_done;
    std::future<void> m_finished;
    std::thread m_thread;
};

// How the companion's end can go while the worker is in the middle of a batch. Today's rule
// holds for batches as it did for single frames: a frame that went whole into the connection is
// never written again; the frame cut off and all after it go, whole and in order, on the next
// connection (at once after a reset, at the next turn after a broken pipe or a time-out). Only
// what went whole into a connection whose peer then closed it unread is lost.
TEST(SocketWorkerEventSender, ABatchCutOffByALostConnectionGoesOnFromTheCutFrame)
{
    enum class Loss { SendTimeOut, PeerStopsReading, PeerClosesAndIsReplaced };
    const std::vector<std::pair<Loss, const char*>> cases = {
        {Loss::SendTimeOut, "the companion stops reading until the send time-out"},
        {Loss::PeerStopsReading, "the companion shuts its reading end (broken pipe)"},
        {Loss::PeerClosesAndIsReplaced,
         "the companion closes with frames unread (reset) and a new one listens"},
    };
    constexpr std::uint32_t kCommands = 30;
    // Frames that the socket's chunks do not divide: cuts fall inside frames.
    constexpr std::size_t kSize = 997;
    constexpr std::size_t kFrameBytes = 4 + 4 + kSize;
    Interruptions interruptions;
    for (const auto& [loss, what] : cases) {
        SCOPED_TRACE(what);
        const std::string name = transporttest::uniqueName("wor_comp_test_");
        RawListener listener(name);
        ASSERT_TRUE(listener.bound);
        SendingWorker worker(name, loss == Loss::SendTimeOut ? 1 : 60);
        const int peer = worker.connectTo(listener);
        ASSERT_GE(peer, 0);
        worker.pushNumbered(0, kCommands, kSize);
        ASSERT_LE(kCommands, SocketWorkerEventSender::MAX_BATCH_FRAMES) << "one batch";

        Companion replacement(std::numeric_limits<std::size_t>::max(), name);
        std::size_t firstOnNext = 5;
        {
            SendingTurn sending(worker.queue);
            // Five frames and half of the sixth reach the companion; the rest of the batch
            // waits in the worker's write.
            Bytes stream = readExactly(peer, 5 * kFrameBytes + kFrameBytes / 2);
            ASSERT_EQ(5 * kFrameBytes + kFrameBytes / 2, stream.size());
            if (loss == Loss::PeerStopsReading) {
                ASSERT_EQ(0, ::shutdown(peer, SHUT_RD));
            } else if (loss == Loss::PeerClosesAndIsReplaced) {
                // The reset must meet a write that has sent nothing yet: one that had would
                // only come back short.
                ASSERT_TRUE(interruptions.untilAnotherWrite(sending.thread(), worker.sender,
                                                            worker.sender.writeCalls()));
                listener.close();
                replacement.start();
                ::close(peer);
            }
            ASSERT_TRUE(sending.finished());
            if (loss != Loss::PeerClosesAndIsReplaced) {
                // What the first connection holds is all known where the peer can read it.
                const Bytes rest = readWaiting(peer);
                stream.insert(stream.end(), rest.begin(), rest.end());
                const std::vector<Bytes> taken = wholeFrames(stream);
                for (std::size_t i = 0; i < taken.size(); ++i) {
                    EXPECT_EQ(numbered(static_cast<std::uint32_t>(i), kSize), taken[i]);
                }
                firstOnNext = taken.size();
                EXPECT_GT(kCommands, firstOnNext) << "the write was cut off";
                EXPECT_EQ(kCommands - firstOnNext, worker.queue.size())
                    << "the frames that went whole left the queue, the others wait";
                ::close(peer);
                listener.close();
                replacement.start();
            } else {
                EXPECT_EQ(0u, worker.queue.size()) << "after a reset the rest goes at once";
            }
        }
        // The next turns (a lost connection shows at the first write to it) take the rest to
        // the new companion.
        for (int turn = 0; turn < 5 && worker.queue.size() != 0; ++turn) {
            worker.queue.sendPending();
        }
        EXPECT_EQ(0u, worker.queue.size());
        ASSERT_TRUE(transporttest::eventually([&] {
            const std::vector<Bytes> got = replacement.receiver->payloads();
            return !got.empty() && numberOf(got.back()) == kCommands - 1;
        }));
        const std::vector<Bytes> got = replacement.receiver->payloads();
        const std::uint32_t first = numberOf(got.front());
        if (loss == Loss::PeerClosesAndIsReplaced) {
            EXPECT_LE(firstOnNext, first) << "nothing the companion had read comes again";
        } else {
            EXPECT_EQ(firstOnNext, first) << "the cut frame comes first, none before it";
        }
        ASSERT_EQ(kCommands - first, got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(numbered(first + static_cast<std::uint32_t>(i), kSize), got[i]);
        }
    }
}

// A companion that dies between the worker's check of what it read and the next write: that
// write begins after the close and meets the hang-up first. Whether the companion had read
// everything must still be told apart (a reset, when bytes were left), or the frames it never
// read would be forgotten as read.
TEST(ClientSocket, AWriteBegunAfterTheCompanionClosedTellsWhetherBytesWereLeftUnread)
{
    const std::vector<std::tuple<const char*, bool, std::errc>> cases = {
        {"closed with a frame unread", false, std::errc::connection_reset},
        {"closed after reading everything", true, std::errc::broken_pipe},
    };
    for (const auto& [what, readFirst, expected] : cases) {
        SCOPED_TRACE(what);
        const std::string name = transporttest::uniqueName("wor_comp_test_");
        RawListener listener(name);
        ASSERT_TRUE(listener.bound);
        logtest::RecordingLog log;
        transporttest::HandlerDouble handler;
        agent::multiprocess::ClientSocket socket(&log, &handler);
        ASSERT_TRUE(socket.connect(name));
        const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        const Bytes payload = numbered(1, 8);
        const agent::multiprocess::ClientSocket::FrameBytes frame{
            payload.data(), static_cast<std::uint32_t>(payload.size())};
        ASSERT_EQ(1u, socket.sendFrames(&frame, 1));
        if (readFirst) {
            ASSERT_EQ(4 + payload.size(), readExactly(peer, 4 + payload.size()).size());
        }
        ::close(peer);
        EXPECT_EQ(0u, socket.sendFrames(&frame, 1));
        EXPECT_TRUE(socket.lastError() == expected) << socket.lastError().message();
    }
}

// A companion killed (SIGKILL, the OOM killer) with frames in its socket: each write had gone
// through, yet it never read them. They reach the next companion, each once and in order; what
// it had read does not come again.
TEST(SocketWorkerEventSender, WhatADeadCompanionNeverReadGoesToTheNextOnceAndInOrder)
{
    constexpr std::size_t kSize = 100;
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    RawListener listener(name);
    ASSERT_TRUE(listener.bound);
    SendingWorker worker(name, 60);
    worker.pushNumbered(1000, 1, 8);
    worker.queue.sendPending();
    const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(16u, readExactly(peer, 4 + 4 + 8).size()) << "the first frame is read";
    // Two batches the companion takes into its socket, and then it dies without reading.
    worker.pushNumbered(0, 3, kSize);
    worker.queue.sendPending();
    worker.pushNumbered(3, 2, kSize);
    worker.queue.sendPending();
    EXPECT_EQ(0u, worker.queue.size()) << "every write went through";
    ::close(peer);
    listener.close();

    Companion replacement(std::numeric_limits<std::size_t>::max(), name);
    replacement.start();
    worker.pushNumbered(5, 1, kSize);
    for (int turn = 0; turn < 5 && worker.queue.size() != 0; ++turn) {
        worker.queue.sendPending();
    }
    EXPECT_EQ(0u, worker.queue.size());
    ASSERT_TRUE(transporttest::eventually([&] {
        const std::vector<Bytes> got = replacement.receiver->payloads();
        return !got.empty() && numberOf(got.back()) == 5;
    })) << replacement.receiver->payloads().size() << " frames reached the new companion";
    std::vector<Bytes> expected;
    for (std::uint32_t i = 0; i < 6; ++i) {
        expected.push_back(numbered(i, kSize));
    }
    EXPECT_EQ(expected, replacement.receiver->payloads())
        << "the five it never read, then the one that waited; the one it read not again";
    EXPECT_EQ(1u,
              worker.log.containing("5 commands the companion never read go again").size());
}

// A new companion records itself before it listens and tells its generation only after: a
// worker that connects in between knows it by its identity, and its first frame waits for the
// queue to put the re-announcements in front.
TEST(SocketWorkerEventSender, AConnectThatReachesAnotherCompanionPostponesItsFirstFrame)
{
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    logtest::RecordingLog workerLog;
    transporttest::HandlerDouble workerHandler;
    SocketWorkerEventSender sender(&workerLog, name, &workerHandler);
    {
        Squatter first(name, false);
        ASSERT_TRUE(first.listening());
        workerHandler.listenerPid = first.pid();
        sender.beginEvent(kCommand).push_back(1);
        EXPECT_TRUE(sender.send()) << "the first companion";
        EXPECT_EQ(100 + 1, first.release());
    }
    Squatter second(name, false);
    ASSERT_TRUE(second.listening());
    workerHandler.listenerPid = second.pid();
    // The lost connection shows at the next write (a reset, or a broken pipe).
    bool postponed = false;
    bool sent = false;
    for (int attempt = 0; attempt < 4 && !sent; ++attempt) {
        sender.beginEvent(kCommand).push_back(2);
        sent = sender.send();
        postponed = postponed || (!sent && sender.isConnected());
    }
    EXPECT_TRUE(postponed) << "connected to the new companion, the frame waited once";
    EXPECT_TRUE(sent);
    EXPECT_EQ(100 + 1, second.release()) << "one frame, one connection";
}

TEST(SocketWorkerEventSender, ABatchTheSocketTakesInPiecesGoesOnWhereEachWriteStopped)
{
    // A write cut short after part of the batch went: the rest follows from that byte, in the
    // middle of a frame or between two, on the same connection.
    Interruptions interruptions;
    const std::string name = transporttest::uniqueName("wor_comp_test_");
    RawListener listener(name);
    ASSERT_TRUE(listener.bound);
    SendingWorker worker(name, 60);
    const int peer = worker.connectTo(listener);
    ASSERT_GE(peer, 0);
    constexpr std::uint32_t kCommands = 30;
    constexpr std::size_t kSize = 997;
    worker.pushNumbered(0, kCommands, kSize);

    Bytes stream;
    bool resumed = false;
    {
        SendingTurn sending(worker.queue);
        // Each write is cut short while the full socket holds it, a few times over.
        for (int cut = 0; cut < 3; ++cut) {
            resumed = interruptions.untilAnotherWrite(sending.thread(), worker.sender,
                                                      worker.sender.writeCalls());
            if (!resumed) {
                break;
            }
        }
        stream = readExactly(peer, kCommands * (4 + 4 + kSize));
        if (!sending.finished()) {
            ::shutdown(peer, SHUT_RDWR); // ends the write: the test fails instead of hanging
            ADD_FAILURE() << "the batch never got through";
        }
    }
    ::close(peer);
    ASSERT_TRUE(resumed) << "the write was never cut short";

    const std::vector<Bytes> frames = wholeFrames(stream);
    ASSERT_EQ(kCommands, frames.size());
    for (std::uint32_t i = 0; i < kCommands; ++i) {
        EXPECT_EQ(numbered(i, kSize), frames[i]);
    }
    EXPECT_EQ(0u, worker.queue.size());
    EXPECT_TRUE(worker.sender.isConnected()) << "a short write is no failure";
}

// A worker writes only to the companion the segment records, by pid and start time, whatever
// the companion's user: not to a listener of another pid, nor to one that has the companion's
// pid but started at another time (a process that took a dead companion's pid). A segment that
// records none trusts no listener; a handler that knows of no companion at all trusts only a
// listener of the worker's own user.
TEST(SocketWorkerEventSender, WritesOnlyToTheCompanionItChecked)
{
    enum class Recorded { SQUATTER, SQUATTER_OTHER_START, ANOTHER_PID, NONE_RECORDED, NONE_KNOWN };
    struct Case {
        const char* what;
        bool anotherUser;
        Recorded recorded;
        bool delivered;
    };
    const Case cases[] = {
        {"another user's listener, not the companion", true, Recorded::ANOTHER_PID, false},
        {"another user's listener that is the companion", true, Recorded::SQUATTER, true},
        {"same user, not the companion's pid", false, Recorded::ANOTHER_PID, false},
        {"same user, the companion's pid with another start time", false,
         Recorded::SQUATTER_OTHER_START, false},
        {"the companion itself", false, Recorded::SQUATTER, true},
        {"none recorded, a listener of the worker's user", false, Recorded::NONE_RECORDED, false},
        {"no companion known, another user's listener", true, Recorded::NONE_KNOWN, false},
        {"no companion known, a listener of the worker's user", false, Recorded::NONE_KNOWN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.anotherUser && ::geteuid() != 0) {
            std::cerr << "skipped (needs root): " << c.what << "\n";
            continue;
        }
        const std::string name = transporttest::uniqueName("wor_comp_test_");
        Squatter squatter(name, c.anotherUser);
        ASSERT_TRUE(squatter.listening());
        logtest::RecordingLog workerLog;
        transporttest::HandlerDouble workerHandler;
        switch (c.recorded) {
        case Recorded::ANOTHER_PID:
            workerHandler.listenerPid = ::getpid();
            break;
        case Recorded::NONE_RECORDED:
            workerHandler.listenerPid = -1;
            break;
        case Recorded::NONE_KNOWN:
            workerHandler.listenerPid = 0;
            break;
        default:
            workerHandler.listenerPid = squatter.pid();
        }
        if (c.recorded == Recorded::SQUATTER_OTHER_START) {
            workerHandler.listenerStart =
                transporttest::HandlerDouble::identityFor(squatter.pid(), 0).startTicks + 1;
        }
        {
            SocketWorkerEventSender sender(&workerLog, name, &workerHandler);
            sender.beginEvent(kCommand).push_back(1);
            EXPECT_EQ(c.delivered, sender.send());
        }
        EXPECT_EQ((c.delivered ? 100 : 0) + 1, squatter.release())
            << "100: bytes reached the listener, plus the connections";
        EXPECT_EQ(c.delivered ? 0u : 1u, workerLog.containing("refused the listener").size());
    }
}

// A companion whose name another process holds listens on a fresh name, which it publishes for
// the workers, who then reach it; without a fresh name its start fails loudly.
TEST(SocketCompanionReceiver, ATakenNameIsReplacedByAPublishedFreshOneOrTheStartFails)
{
    const std::string fresh = transporttest::uniqueName("wor_comp_fresh_");
    for (const bool freshNameAvailable : {true, false}) {
        SCOPED_TRACE(freshNameAvailable ? "a fresh name" : "no fresh name");
        Companion companion;
        const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = agent::multiprocess::abstractSocketAddress(companion.name);
        ASSERT_EQ(0, ::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(0, ::listen(holder, 4));
        if (freshNameAvailable) {
            companion.handler.freshNames = {fresh};
        }
        if (!freshNameAvailable) {
            EXPECT_THROW(companion.start(), util::BaseException);
            EXPECT_EQ(1u,
                      companion.log.containing("cannot listen for the workers' commands").size());
            EXPECT_TRUE(companion.handler.publishedCommunicationName().empty());
            ::close(holder);
            continue;
        }
        companion.start();
        EXPECT_EQ(fresh, companion.companion->name());
        EXPECT_EQ(fresh, companion.handler.publishedCommunicationName());
        EXPECT_EQ(1u, companion.log.containing("could not be bound").size());

        // A worker made with the master's name goes where the companion published.
        logtest::RecordingLog workerLog;
        SocketWorkerEventSender sender(&workerLog, companion.name, &companion.handler);
        sender.beginEvent(kCommand).push_back(9);
        EXPECT_TRUE(sender.send());
        ASSERT_TRUE(companion.receiver->waitFor(1));
        EXPECT_EQ((std::vector<Bytes>{{9}}), companion.receiver->payloads());
        ::close(holder);
    }
}

TEST(SocketCompanionReceiver, StartNeedsASocketName)
{
    logtest::RecordingLog log;
    SocketCompanionReceiver receiver(&log, "", nullptr, 100);
    try {
        receiver.start();
        FAIL() << "started without a name";
    } catch (const util::AssertionErrorException& e) {
        EXPECT_EQ("Assertion \"socketPath.size()\" failed. No socket path set!", e.getMessage());
    }
}

} // namespace sockettransporttest
