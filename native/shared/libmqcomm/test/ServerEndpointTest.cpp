/*
 * Drives the listening end of the socket pipe over real Unix sockets, with clients in the same
 * process and, in one test, a forked child running as another user. The tests do the reading
 * themselves through readUntil, so accepting, reassembling and queueing happen at known points. A
 * connection starts at the listening endpoint and can be handed to a discovered queue together
 * with its messages and partly read bytes. The tests follow that ownership until the descriptors
 * and the socket file are gone. Endpoints of one test share a recording log, so counts of log
 * lines cover all of them.
 */
#include "FakeSocketProxy.h"
#include "MqTestEnvironment.h"
#include <OsAgentStandIn.h>

#include <LogTestSupport.h>

#include <mqcomm/MQException.h>
#include <mqcomm/SocketPipeMessageQueueReaderImpl.h>
#include <mqcomm/SocketPipeReaderWithWriterImpl.h>
#include <mqcomm/SocketPipeWriterWithReaderImpl.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace serverendpointtest {

using mqcomm::MQException;
using mqcomm::MQMessage;
using mqcomm::SocketPipeMessageQueue;
using mqcomm::SocketPipeMessageQueueReaderImpl;
using mqcomm::SocketPipeReaderWithWriterImpl;
using mqcomm::SocketPipeWriterWithReaderImpl;

/// A short directory of its own for the socket (a socket address holds 107 bytes).
class ServerEndpointTest : public ::testing::Test {
protected:
    ServerEndpointTest()
    {
        // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
        std::string pattern = "/tmp/mqsXXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        m_path = m_dir + "/s";
    }
    ~ServerEndpointTest() override
    {
        // The overload with an error code does not throw for file system errors, which matters in
        // a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // The default endpoint can also write to its clients; tests that only receive ask for the
    // reader class instead. The proxy, when given, must outlive the endpoint.
    template <typename Endpoint = SocketPipeReaderWithWriterImpl>
    std::unique_ptr<Endpoint> makeServer(mqcomm::IUnixDomainSocketProxy* proxy = nullptr)
    {
        return std::make_unique<Endpoint>(m_path, ::getpid(), mqtest::testPool(), &m_log, nullptr,
                                          100, proxy);
    }

    // The pid is the sender the client claims to be, so 4242 stands for another process without
    // starting one.
    std::unique_ptr<SocketPipeWriterWithReaderImpl> makeClient(int32_t pid)
    {
        return std::make_unique<SocketPipeWriterWithReaderImpl>(m_path, pid, mqtest::testPool(),
                                                                &m_log, nullptr, 100, nullptr);
    }

    /// A plain client socket, for writing frames in pieces.
    int rawConnect() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and at most 107 of its 108 path bytes are copied, so the path
        // stays terminated.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        // Connecting to a listening Unix socket succeeds once the connection is queued. A single
        // thread can therefore connect here first and let the server accept it in a later read.
        if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) !=
            0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    logtest::RecordingLog m_log;
    std::string m_dir;
    std::string m_path;
};

void writeAll(int fd, const std::vector<uint8_t>& bytes, std::size_t from, std::size_t to)
{
    // Sends the bytes from `from` up to but not including `to`. With MSG_NOSIGNAL a closed peer
    // gives a failed expectation instead of a SIGPIPE that ends the whole run.
    ASSERT_EQ(static_cast<ssize_t>(to - from),
              ::send(fd, bytes.data() + from, to - from, MSG_NOSIGNAL));
}

/// Reads until the predicate holds (up to about two seconds).
bool readUntil(SocketPipeMessageQueue& endpoint, const std::function<bool()>& done)
{
    // The predicate is tested after a read, so at least one read happens even if it already holds.
    for (int i = 0; i < 200; ++i) {
        endpoint.readFromSocketPipeWithoutReceiverThread();
        if (done()) {
            return true;
        }
    }
    return false;
}

std::string textOf(MQMessage& message)
{
    const std::vector<uint8_t> data = message.getData();
    return {data.begin(), data.end()};
}

bool sendText(SocketPipeMessageQueue& endpoint, const std::string& text)
{
    return endpoint.sendMessage(
        std::make_unique<mqcomm::MQRegularMessage>(text.data(), text.size()));
}

bool isOpen(int fd)
{
    // F_GETFD fails for a closed descriptor. A number that has been reused counts as open, so
    // check it before anything else can open a file.
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST_F(ServerEndpointTest, PairsWithTheClientEndpointBothWays)
{
    auto server = makeServer();
    server->connect();
    ASSERT_TRUE(server->isConnected());
    struct stat info {};
    // lstat does not follow links, so this proves that the path itself is the socket. The mask
    // 07777 also covers the set-id and sticky bits.
    ASSERT_EQ(0, ::lstat(m_path.c_str(), &info));
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(0660U, info.st_mode & 07777);

    auto client = makeClient(::getpid());
    client->connect();
    ASSERT_TRUE(client->isConnectionEstablished());
    ASSERT_TRUE(sendText(*client, "hello"));
    ASSERT_TRUE(readUntil(*server, [&] { return server->hasNewDiscoveredQueue(); }));
    const int accepted = server->getAcceptedConnection();
    ASSERT_NE(-1, accepted);

    // The handover moves the connection and its queued messages: afterwards the server has no
    // accepted connection and no message, and the discovered queue holds "hello".
    auto discovered = server->getNewDiscoveredQueue(::getpid(), accepted);
    ASSERT_NE(nullptr, discovered);
    EXPECT_NE(nullptr, dynamic_cast<SocketPipeReaderWithWriterImpl*>(discovered.get()));
    // The descriptor number is part of the name, which keeps queues for different clients of one
    // socket path apart.
    const std::string prefix = m_path + "#" + std::to_string(accepted) + "_";
    EXPECT_NE(std::string::npos, discovered->getFullName().find(prefix))
        << discovered->getFullName();
    EXPECT_EQ(-1, server->getAcceptedConnection());
    EXPECT_EQ(0U, server->countReceivedMessages());
    auto hello = discovered->popMessage();
    ASSERT_NE(nullptr, hello);
    EXPECT_EQ("hello", textOf(*hello));

    // The discovered queue writes to its client and reads what the client sends next.
    ASSERT_TRUE(sendText(*discovered, "answer"));
    std::unique_ptr<MQMessage> answer;
    // Popping is itself the test for arrival here, so the loop ends with the message already in
    // hand.
    for (int i = 0; i < 200 && !answer; ++i) {
        client->readFromSocketPipeWithoutReceiverThread();
        answer = client->popMessage();
    }
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ("answer", textOf(*answer));
    ASSERT_TRUE(sendText(*client, "more"));
    ASSERT_TRUE(readUntil(*discovered, [&] { return discovered->countReceivedMessages() > 0; }));
    EXPECT_EQ("more", textOf(*discovered->popMessage()));

    // Only the listening endpoint accepts: a later client is the listening endpoint's, not
    // the discovered queue's (which would refuse its frames by pid).
    auto other = makeClient(4242);
    other->connect();
    ASSERT_TRUE(sendText(*other, "second client"));
    ASSERT_TRUE(readUntil(*server, [&] { return server->countReceivedMessages() > 0; }));
    // This read would give the discovered queue a chance to pick up the second client; it must
    // still have just its own connection.
    discovered->readFromSocketPipeWithoutReceiverThread();
    EXPECT_EQ(1U, discovered->getAllConnections().size());
    EXPECT_EQ(0U, discovered->countReceivedMessages());
    auto second = server->getNewDiscoveredQueue(4242, server->getAcceptedConnection());
    EXPECT_EQ("second client", textOf(*second->popMessage()));

    // A discovered queue leaves the socket file; the listening endpoint removes it.
    discovered.reset();
    second.reset();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(m_path)));
    // Both discovered queues are gone by now, so the removal of the socket file can only come from
    // this call.
    server->disconnect();
    EXPECT_FALSE(server->isConnected());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_path)));
}

TEST_F(ServerEndpointTest, EachConnectionReassemblesItsOwnFrames)
{
    auto server = makeServer<SocketPipeMessageQueueReaderImpl>();
    server->connect();
    const int first = rawConnect();
    const int second = rawConnect();
    ASSERT_NE(-1, first);
    ASSERT_NE(-1, second);
    const int pid = ::getpid();
    const auto frameA = mqtest::encodeFrame(1, mqtest::bytesOf("first client's frame"), pid);
    const auto frameB = mqtest::encodeFrame(1, mqtest::bytesOf("second client's frame"), pid);

    // The first client's frame arrives in two pieces with a whole frame of the second between.
    writeAll(first, frameA, 0, 10);
    // Both connections must be accepted before the second client sends, otherwise the frames would
    // not overlap.
    ASSERT_TRUE(readUntil(*server, [&] { return server->getAllConnections().size() == 2; }));
    // One more read gives the server a chance to take in the first ten bytes before the other
    // client's frame arrives. The cut lies inside the 18-byte header, so not even the payload size
    // needs to be complete at that point.
    server->readFromSocketPipeWithoutReceiverThread();
    writeAll(second, frameB, 0, frameB.size());
    ASSERT_TRUE(readUntil(*server, [&] { return server->countReceivedMessages() == 1; }));
    writeAll(first, frameA, 10, frameA.size());
    ASSERT_TRUE(readUntil(*server, [&] { return server->countReceivedMessages() == 2; }));

    // Handing over a connection takes its own messages only.
    const std::vector<int> connections = server->getAllConnections();
    ASSERT_EQ(2U, connections.size());
    // Connections are listed in the order they were made. The second is handed over first although
    // its message also arrived first, and the check on the first queue below shows that nothing of
    // the other client was taken along.
    auto secondQueue = server->getNewDiscoveredQueue(pid, connections[1]);
    ASSERT_EQ(1U, secondQueue->countReceivedMessages());
    EXPECT_EQ("second client's frame", textOf(*secondQueue->popMessage()));
    auto firstQueue = server->getNewDiscoveredQueue(pid, connections[0]);
    ASSERT_EQ(1U, firstQueue->countReceivedMessages());
    EXPECT_EQ("first client's frame", textOf(*firstQueue->popMessage()));

    // Unread bytes of a half-sent frame go with their connection too.
    writeAll(first, frameA, 0, 7);
    // Seven bytes are less than a header, so this read must keep them and produce no message until
    // the rest arrives.
    firstQueue->readFromSocketPipeWithoutReceiverThread();
    EXPECT_EQ(0U, firstQueue->countReceivedMessages());
    writeAll(first, frameA, 7, frameA.size());
    ASSERT_TRUE(readUntil(*firstQueue, [&] { return firstQueue->countReceivedMessages() == 1; }));
    EXPECT_EQ("first client's frame", textOf(*firstQueue->popMessage()));
    ::close(first);
    ::close(second);
}

// An fd_set holds descriptors 0 to 1023, so an endpoint that waited with select could not serve
// number 1500.
TEST_F(ServerEndpointTest, ServesDescriptorsAbove1023)
{
    struct rlimit limit {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_cur <= 1500) {
        if (limit.rlim_max <= 1500) {
            GTEST_SKIP() << "descriptor limit too low";
        }
        // The limit is one more than the highest usable number, so 1501 just allows descriptor
        // 1500. The raised limit stays in force for the rest of the process.
        limit.rlim_cur = 1501;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
    }
    // The number has to be free now, or the last check could not show that the server closed it.
    ASSERT_FALSE(isOpen(1500));
    mqtest::FakeSocketProxy proxy;
    proxy.acceptedFdNumber = 1500;
    auto server = makeServer(&proxy);
    server->connect();
    const int client = rawConnect();
    const int pid = ::getpid();
    // A payload of 3 bytes behind the 18-byte header makes 21 bytes, the whole frame.
    writeAll(client, mqtest::encodeFrame(1, mqtest::bytesOf("far"), pid), 0, 21);
    ASSERT_TRUE(readUntil(*server, [&] { return server->countReceivedMessages() == 1; }));
    EXPECT_EQ(1500, server->getAcceptedConnection());
    auto message = server->popMessage();
    EXPECT_EQ("far", textOf(*message));
    EXPECT_EQ(1500, message->getConnection());
    ::close(client);
    // Destroying the endpoint has to close the accepted descriptor without an explicit disconnect.
    server.reset();
    EXPECT_FALSE(isOpen(1500));
}

TEST_F(ServerEndpointTest, RefusesPeersOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch the client's user";
    }
    constexpr uid_t kNobody = 65534;
    auto server = makeServer();
    server->connect();
    // The other user may reach the socket (directory and group), so only the peer check can
    // keep it out.
    ASSERT_EQ(0, ::chmod(m_dir.c_str(), 0711));
    // The socket has mode 0660, so giving it the other user's group is what lets the child
    // connect.
    ASSERT_EQ(0, ::chown(m_path.c_str(), 0, kNobody));
    const auto frame = mqtest::encodeFrame(1, mqtest::bytesOf("intruder"), 4242);

    // The child leaves through _exit on its paths below, so it runs neither the fixture's
    // destructor, which would delete the directory, nor the remaining tests.
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        // The user is switched last: after setuid the process would no longer have the right to
        // change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(2);
        }
        const int fd = rawConnect();
        if (fd == -1) {
            ::_exit(3);
        }
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        // Wait until the server closes the connection (or give up after a few seconds).
        struct timeval timeout {
            5, 0
        };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Closed with the frame unread, the connection may also read as reset.
        char byte;
        // A result of 0 is an orderly close. A timeout gives -1 with another errno and ends in
        // exit code 4.
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        ::_exit(got == 0 || (got == -1 && errno == ECONNRESET) ? 0 : 4);
    }
    int status = 0;
    // Each round lets the server accept and refuse the client while the child waits. waitpid
    // returns the child's pid once it has exited, which ends the loop and fills in the status.
    for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
        server->readFromSocketPipeWithoutReceiverThread();
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: no user switch, 3: no connect, 4: not closed";
    EXPECT_EQ(-1, server->getAcceptedConnection());
    EXPECT_EQ(0U, server->countReceivedMessages());
    // The refusal is logged once, and the frame never becomes a message.
    EXPECT_EQ(1U, m_log.containing("Refusing the peer of domain socket").size());
}

// Reference counts decide when a connection may be closed: the endpoint holds one and a pending
// write another, so the count goes 1, 2, 1 and then the descriptor closes.
TEST_F(ServerEndpointTest, PendingWriteHoldsItsDescriptorAcrossDisconnect)
{
    mqtest::FakeSocketProxy proxy;
    auto server = makeServer(&proxy);
    server->connect();
    const int listening = server->getMainSocket();
    // Listening already: a second connect makes no second socket.
    server->connect();
    EXPECT_EQ(listening, server->getMainSocket());

    const int client = rawConnect();
    ASSERT_TRUE(readUntil(*server, [&] { return server->getAcceptedConnection() != -1; }));
    const int accepted = server->getAcceptedConnection();
    EXPECT_EQ(1, server->getReferenceCount(accepted));

    // From here on the proxy keeps writes pending, so "held" stays unfinished until the test says
    // otherwise.
    proxy.fakeAio = true;
    ASSERT_TRUE(sendText(*server, "held"));
    EXPECT_EQ(2, server->getReferenceCount(accepted));
    server->disconnect();
    // The write still holds the connection: open and listed, its count logged.
    EXPECT_TRUE(isOpen(accepted));
    EXPECT_EQ(accepted, server->getAcceptedConnection());
    EXPECT_FALSE(m_log.containing("refCnt:2").empty());
    // The listening socket has no pending write and is closed at once, unlike the accepted one.
    EXPECT_FALSE(isOpen(listening));

    // Once the write is confirmed the count drops back and the connection can go.
    proxy.running.clear();
    // This call notices that the write is over and gives up its reference. Without it the next
    // disconnect would find the count still at 2.
    server->lockAndSendBufferedMessages();
    EXPECT_EQ(1, server->getReferenceCount(accepted));
    server->disconnect();
    EXPECT_FALSE(isOpen(accepted));
    ::close(client);
}

TEST_F(ServerEndpointTest, FailuresAndRefusals)
{
    // The parent directory does not exist, so bind fails. The exception is caught by hand because
    // both its code and its text are checked.
    auto inMissingDirectory = std::make_unique<SocketPipeReaderWithWriterImpl>(
        m_dir + "/missing/s", ::getpid(), mqtest::testPool(), &m_log, nullptr, 100, nullptr);
    try {
        inMissingDirectory->connect();
        FAIL() << "no exception";
    } catch (const MQException& e) {
        EXPECT_EQ(29, e.getCode());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Bind error")) << e.what();
    }
    EXPECT_FALSE(inMissingDirectory->isConnected());

    auto server = makeServer<SocketPipeMessageQueueReaderImpl>();
    server->connect();
    try {
        // No connection with this number was ever accepted, so there is nothing to hand over, and
        // the call throws instead of returning null.
        server->getNewDiscoveredQueue(::getpid(), 12345);
        FAIL() << "no exception";
    } catch (const MQException& e) {
        EXPECT_EQ(20, e.getCode());
    }
    EXPECT_FALSE(server->canSend());
    EXPECT_FALSE(server->hasNewDiscoveredQueue());

    // Type 3 with nobody to write to keeps the message for a client that comes later.
    auto writer = makeServer<SocketPipeReaderWithWriterImpl>();
    // True means that the message was taken into the sending buffer, not that it was delivered.
    // This endpoint has not even been connected.
    EXPECT_TRUE(sendText(*writer, "early"));
    EXPECT_EQ(1U, writer->countMessagesInSendingBuffer());
    EXPECT_EQ(1U, m_log.containing("No accepted connections").size());

    // The third argument picks the class: 1 gives the endpoint that only reads, 3 the one that can
    // also send.
    auto byType = SocketPipeMessageQueue::newInstance(m_path, ::getpid(), 1, mqtest::testPool(),
                                                      &m_log, nullptr, 100, nullptr);
    EXPECT_NE(nullptr, dynamic_cast<SocketPipeMessageQueueReaderImpl*>(byType.get()));
    EXPECT_FALSE(byType->canSend());
    byType = SocketPipeMessageQueue::newInstance(m_path, ::getpid(), 3, mqtest::testPool(), &m_log,
                                                 nullptr, 100, nullptr);
    EXPECT_NE(nullptr, dynamic_cast<SocketPipeReaderWithWriterImpl*>(byType.get()));
    EXPECT_TRUE(byType->canSend());
}

} // namespace serverendpointtest
