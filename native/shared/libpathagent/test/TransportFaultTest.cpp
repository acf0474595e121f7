/*
 * Runs forked worker processes against a companion that lives in the test process, once over a
 * Unix socket and once over a message queue, and checks what arrives when many workers come and go
 * or one dies inside a frame. Endpoints starts the companion side; a child builds its own sender
 * from the same settings and the receiver in the parent records the payloads. The payloads of
 * sendMarks name their worker and sequence, so the parent can tell a lost frame from a repeated
 * one. Children are reaped before the parent judges what arrived, and descriptor counts are
 * compared with a baseline taken once the companion runs.
 */
#include "CommandTransportTestSupport.h"
#include "ForkedChildren.h"

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/CommandTransportFactory.h>
#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>
#include <agent/multiprocess/MessageQueueCompanionReceiver.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <utility>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace transportfaulttest {

using agent::multiprocess::CommandTransportFactory;
using transporttest::Bytes;
using transporttest::patternOf;
using Queue = agent::multiprocess::RecoverableMessageQueue;

constexpr std::uint32_t kCommand = 11;

enum class Transport { Socket, Queue };

// gtest appends this to the test name, where only letters, digits and underscores are portable.
std::string transportName(const testing::TestParamInfo<Transport>& info)
{
    return info.param == Transport::Socket ? "Socket" : "Queue";
}

/// Both ends of one transport, made by the factory as the handler makes them, with the test
/// process as the companion.
struct Endpoints {
    // A set clock builds the queue receiver directly, whatever the transport says, so pass one
    // only with Transport::Queue: for a socket, queue() is null. An empty clock leaves the choice
    // of receiver to the factory.
    explicit Endpoints(Transport transport, agent::multiprocess::SteadyClock clock = {})
        : socketName(transporttest::uniqueName("wor_comp_test_"))
    {
        if (transport == Transport::Queue) {
            scratch = std::make_unique<transporttest::ScratchMessageQueue>(&log);
            messageQueue = scratch->queue;
        }
        // workerSettings copies messageQueue, so the queue has to exist by now; otherwise the
        // factory would get a null one.
        CommandTransportFactory::Settings settings = workerSettings(&log);
        settings.handler = &handler;
        factory = std::make_unique<CommandTransportFactory>(transport == Transport::Queue,
                                                            std::move(settings));
        receiver = std::make_shared<transporttest::RecordingReceiver>(kCommand);
        if (clock) {
            companion = std::make_unique<agent::multiprocess::MessageQueueCompanionReceiver>(
                &log, queue(), [] { return false; }, &handler, 100, std::move(clock));
        } else {
            companion = factory->buildCompanionReceiver();
        }
        // Registered before start(), so that the first frame already finds its receiver.
        companion->registerReceiver(receiver);
        companion->start();
    }
    // The companion stops first, as it uses the queue, the log and the handler. Then the other
    // holders of the queue let go, and the scratch object that made it goes last.
    ~Endpoints()
    {
        companion->stop();
        companion.reset();
        factory.reset();
        messageQueue.reset();
        scratch.reset();
    }
    std::shared_ptr<Queue> queue() const { return messageQueue; }
    /// What a worker's factory gets: its own log, no handler.
    CommandTransportFactory::Settings workerSettings(util::Log* workerLog) const
    {
        CommandTransportFactory::Settings settings;
        settings.log = workerLog;
        settings.communicationName = socketName;
        settings.messageQueue = messageQueue;
        return settings;
    }

    // Declared first and so destroyed last: the scratch queue, the factory and the companion hold
    // its address.
    logtest::RecordingLog log;
    transporttest::HandlerDouble handler;
    std::string socketName;
    std::unique_ptr<transporttest::ScratchMessageQueue> scratch;
    std::shared_ptr<Queue> messageQueue;
    std::unique_ptr<CommandTransportFactory> factory;
    std::shared_ptr<transporttest::RecordingReceiver> receiver;
    std::unique_ptr<agent::multiprocess::CompanionReceiverBase> companion;
};

/// The payload that tells which worker sent which of its commands.
Bytes markOf(std::uint32_t worker, std::uint32_t sequence)
{
    // Two 4-byte numbers in host order, which is enough as both processes run on one machine:
    // markOf(1, 2) is 01 00 00 00 02 00 00 00 on a little-endian one.
    Bytes payload(8);
    std::memcpy(payload.data(), &worker, 4);
    std::memcpy(payload.data() + 4, &sequence, 4);
    return payload;
}

/// A worker's real sender, as the factory makes it in the worker; exits 0 when all went. The
/// worker logs to a log of its own: a child must not meet a lock that a thread of the parent
/// held at the fork.
int sendMarks(const Endpoints& endpoints, std::uint32_t worker, std::uint32_t count)
{
    transporttest::SilentLog workerLog;
    const CommandTransportFactory factory(endpoints.factory->usesMessageQueue(),
                                          endpoints.workerSettings(&workerLog));
    std::unique_ptr<agent::multiprocess::IWorkerEventSender> sender = factory.buildWorkerSender();
    for (std::uint32_t sequence = 0; sequence < count; ++sequence) {
        // The mark goes behind whatever beginEvent left in the buffer. A refused send is repeated
        // without filling the buffer again, so it has to keep its content until send succeeds.
        Bytes& buffer = sender->beginEvent(kCommand);
        const Bytes mark = markOf(worker, sequence);
        buffer.insert(buffer.end(), mark.begin(), mark.end());
        // A full queue or a busy companion only delays a command, as the command queue retries.
        int attempts = 0;
        while (!sender->send()) {
            // Gives up at the 200th refusal, after 199 pauses of 10 ms: about two seconds for one
            // command, besides the time spent in send itself.
            if (++attempts == 200) {
                return 1;
            }
            ::usleep(10000);
        }
    }
    // As an ending worker's final flush does: the companion must still find this process when
    // it accepts the connection.
    sender->finish(30000);
    return 0;
}

class TransportFault : public testing::TestWithParam<Transport> {};

TEST_P(TransportFault, ForkStormDeliversEveryCommandExactlyOnce)
{
    Endpoints endpoints(GetParam());

    // Taken after the companion started, so that its own descriptors are part of the baseline.
    const std::size_t baseline = transporttest::openDescriptorCount();
    constexpr std::uint32_t kWorkers = 300;
    constexpr std::uint32_t kCommands = 4;
    constexpr std::size_t kAlive = 48;
    std::vector<pid_t> alive;
    int failedWorkers = 0;
    for (std::uint32_t worker = 0; worker < kWorkers; ++worker) {
        // A sliding window, not batches: with 48 children alive only the oldest is waited for, and
        // the others go on sending while the next one is forked.
        if (alive.size() == kAlive) {
            failedWorkers += testsupport::exitCodeOf(alive.front()) == 0 ? 0 : 1;
            alive.erase(alive.begin());
        }
        const pid_t pid = transporttest::forkWorker(
            [&, worker] { return sendMarks(endpoints, worker, kCommands); });
        ASSERT_GT(pid, 0);
        alive.push_back(pid);
    }
    for (const pid_t pid : alive) {
        failedWorkers += testsupport::exitCodeOf(pid) == 0 ? 0 : 1;
    }
    EXPECT_EQ(0, failedWorkers) << "every worker got its commands out and exited";

    // An exited worker has handed its commands over, but the companion may still be dispatching
    // them. All 300 * 4 = 1200 have to arrive before the payloads are read.
    ASSERT_TRUE(endpoints.receiver->waitFor(kWorkers * kCommands));
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> seen;
    for (const Bytes& payload : endpoints.receiver->payloads()) {
        ASSERT_EQ(8u, payload.size());
        std::uint32_t worker = 0;
        std::uint32_t sequence = 0;
        std::memcpy(&worker, payload.data(), 4);
        std::memcpy(&sequence, payload.data() + 4, 4);
        ++seen[{worker, sequence}];
    }
    // A lost command makes the map smaller than 1200; a repeated one leaves the size alone and
    // shows as a count of 2 below.
    EXPECT_EQ(kWorkers * kCommands, seen.size());
    for (const auto& [mark, count] : seen) {
        EXPECT_EQ(1, count) << "worker " << mark.first << " command " << mark.second;
    }
    EXPECT_TRUE(transporttest::eventually([&] {
        return transporttest::openDescriptorCount() <= baseline;
    })) << "the companion closed what the workers left";
}

TEST_P(TransportFault, WorkerKilledInTheMiddleOfAFrameCostsOnlyThatFrame)
{
    // Atomic because the companion may read it on another thread while the test moves it. Declared
    // before endpoints, whose clock refers to it until the companion stops.
    std::atomic<std::int64_t> now{1'000'000'000};
    const bool queue = GetParam() == Transport::Queue;
    Endpoints endpoints(GetParam(),
                        queue ? agent::multiprocess::SteadyClock([&] { return now.load(); })
                              : agent::multiprocess::SteadyClock());
    const std::size_t baseline = transporttest::openDescriptorCount();

    const pid_t victim = transporttest::forkWorker([&] {
        // 12228 payload bytes do not fit into one queue message of 4096, so a kill after the first
        // chunk leaves the frame incomplete.
        const Bytes frame = transporttest::frameOf(kCommand, patternOf(3 * 4076));
        if (queue) {
            transporttest::SilentLog log;
            agent::multiprocess::MessageQueueChunkedEventProcessor processor(&log, 4096,
                                                                             [] { return false; });
            const std::shared_ptr<Queue> shared = endpoints.queue();
            processor.sendChunked(frame, [&](const unsigned char* data, std::size_t size) {
                // The callback runs once for a chunk. SIGKILL right after the first one means that
                // no second chunk, destructor or exit handler follows.
                shared->send(data, size, 1, 2000);
                ::raise(SIGKILL);
                return true;
            });
            // Reached only if the kill did not work; the parent then sees 1 instead of -1.
            return 1;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address =
            agent::multiprocess::abstractSocketAddress(endpoints.socketName);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            return 3;
        }
        const auto length = static_cast<std::uint32_t>(frame.size());
        // The prefix announces the whole frame and only 500 bytes follow, so the connection ends
        // while the companion still expects data. MSG_NOSIGNAL turns a closed peer into the return
        // of 4; a SIGPIPE could pass for the intended kill.
        if (::send(fd, &length, sizeof(length), MSG_NOSIGNAL) != sizeof(length) ||
            ::send(fd, frame.data(), 500, MSG_NOSIGNAL) != 500) {
            return 4;
        }
        ::raise(SIGKILL);
        return 1;
    });
    ASSERT_GT(victim, 0);
    // Reaping the victim here also puts its partial frame into the transport before the survivor
    // sends anything.
    EXPECT_EQ(-1, testsupport::exitCodeOf(victim)) << "killed, not exited";

    testsupport::ChildGuard survivor(
        transporttest::forkWorker([&] { return sendMarks(endpoints, 1, 3); }));
    EXPECT_EQ(0, survivor.exitCode());
    ASSERT_TRUE(endpoints.receiver->waitFor(3));
    // Comparing the whole vector checks the order as well, and that no fourth payload slipped in.
    EXPECT_EQ((std::vector<Bytes>{markOf(1, 0), markOf(1, 1), markOf(1, 2)}),
              endpoints.receiver->payloads())
        << "nothing of the cut frame was dispatched";

    if (queue) {
        // The partial frame waits for the cleanup; the next chunk after a minute removes it.
        now += 61'000'000'000;
        // The cleanup needs an arriving chunk to run, so a second worker sends one command after
        // the clock has moved by 61 s.
        testsupport::ChildGuard late(
            transporttest::forkWorker([&] { return sendMarks(endpoints, 2, 1); }));
        EXPECT_EQ(0, late.exitCode());
        ASSERT_TRUE(endpoints.receiver->waitFor(4));
        // The cleanup runs once the chunk that brought it was handed on: the line may follow
        // the fourth frame by a moment.
        const std::string removal = "removing msg id 0 pid " + std::to_string(victim);
        EXPECT_TRUE(
            transporttest::eventually([&] { return !endpoints.log.containing(removal).empty(); }));
        // Removed once and then forgotten: a second line would mean that the partial frame was
        // still held.
        EXPECT_EQ(1u, endpoints.log.containing(removal).size());
    }
    EXPECT_TRUE(transporttest::eventually(
        [&] { return transporttest::openDescriptorCount() <= baseline; }));
}

// Each test runs once per transport, under names such as
// Transports/TransportFault.ForkStormDeliversEveryCommandExactlyOnce/Socket.
INSTANTIATE_TEST_SUITE_P(Transports, TransportFault,
                         testing::Values(Transport::Socket, Transport::Queue), transportName);

} // namespace transportfaulttest
