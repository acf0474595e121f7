// The worker-to-companion transports: what one command costs from the worker's push to the
// companion's receiver call (socket and message queue, a small command and a sub-path of a few
// KB, one and eight worker processes), the companion's allocations per frame once warm, its
// reading pass over a cycle's frames written back to back, and the message queue's throughput
// with 1 MiB frames.

#include "CountingAllocator.h"

#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CommandTransportFactory.h>
#include <agent/multiprocess/CompanionEventReceiverBase.h>
#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>
#include <agent/multiprocess/RecoverableMessageQueue.h>
#include <agent/multiprocess/ServerSocket.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/multiprocess/SocketWorkerEventSender.h>
#include <agent/multiprocess/WorkerEventBase.h>
#include <util/Log.h>

#include <ForkedChildren.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

using agent::multiprocess::CommandTransportFactory;
using Guard = agent::multiprocess::RecoverableMessageQueue::Guard;
using agent::multiprocess::SharedMemoryManager;

constexpr std::uint32_t kBenchCommand = 3;
// How long the companion may take for a run's commands before the run fails: a lost command
// (a worker that hung or died, a frame dropped) fails the benchmark with what is missing
// instead of running into the test's time-out.
constexpr std::chrono::seconds kArrivalBound{60};
// Each worker's commands begin with its number, so that the companion counts them apart.
constexpr std::size_t kMaxWorkers = 64;

class QuietLog final : public util::Log {
public:
    QuietLog() : Log(LEVEL_NONE) {}
};

/// A command of a given payload size, written as the real commands write theirs.
class BenchEvent final : public agent::multiprocess::WorkerEventBase {
public:
    explicit BenchEvent(const std::vector<unsigned char>* payload) : m_payload(payload) {}
    bool send(agent::multiprocess::IWorkerEventSender* sender, util::Log*) override
    {
        auto& buffer = sender->beginEvent(kBenchCommand);
        buffer.insert(buffer.end(), m_payload->begin(), m_payload->end());
        return sender->send();
    }

private:
    const std::vector<unsigned char>* m_payload;
};

class CountingReceiver final : public agent::multiprocess::CompanionEventReceiverBase {
public:
    void process(agent::multiprocess::ByteView payload, util::Log*) override
    {
        const auto size = static_cast<std::size_t>(payload.second - payload.first);
        bytes.fetch_add(size, std::memory_order_relaxed);
        std::uint32_t worker = 0;
        if (size >= sizeof worker) {
            std::memcpy(&worker, payload.first, sizeof worker);
        }
        if (worker < kMaxWorkers) {
            perWorker[worker].fetch_add(1, std::memory_order_relaxed);
        }
        count.fetch_add(1, std::memory_order_release);
    }
    std::uint32_t getCommandId() const override { return kBenchCommand; }
    std::atomic<std::size_t> count{0};
    std::atomic<std::size_t> bytes{0};
    std::array<std::atomic<std::size_t>, kMaxWorkers> perWorker{};
};

std::string benchName(const char* prefix)
{
    static int counter = 0;
    return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

/// The companion of one benchmark: the chosen transport's receive thread and a counter.
struct BenchCompanion {
    explicit BenchCompanion(bool useQueue)
        : queueName(benchName("zq_bench_mq_")), socketName(benchName("wor_comp_bench_"))
    {
        if (useQueue) {
            // The guard lies in shared memory the forked workers inherit, as the segment's does.
            guardMapping = ::mmap(nullptr, sizeof(Guard), PROT_READ | PROT_WRITE,
                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            guard = new (guardMapping) Guard();
            queue = std::make_shared<agent::multiprocess::RecoverableMessageQueue>(
                guard, queueName, SharedMemoryManager::openMessageQueue(queueName), nullptr);
        }
        factory = std::make_unique<CommandTransportFactory>(useQueue, settings(&log));
        receiver = std::make_shared<CountingReceiver>();
        companion = factory->buildCompanionReceiver();
        companion->registerReceiver(receiver);
        companion->start();
    }
    ~BenchCompanion()
    {
        companion->stop();
        queue.reset();
        SharedMemoryManager::removeSegment(queueName);
        if (guard != nullptr) {
            guard->~Guard();
            ::munmap(guardMapping, sizeof(Guard));
        }
    }
    CommandTransportFactory::Settings settings(util::Log* target) const
    {
        CommandTransportFactory::Settings s;
        s.log = target;
        s.communicationName = socketName;
        s.messageQueue = queue;
        return s;
    }
    /// Whether `total` commands arrived in all within the bound.
    bool waitFor(std::size_t total) const
    {
        const auto deadline = std::chrono::steady_clock::now() + kArrivalBound;
        while (receiver->count.load(std::memory_order_acquire) < total) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }

    QuietLog log;
    std::string queueName;
    std::string socketName;
    void* guardMapping = nullptr;
    Guard* guard = nullptr;
    std::shared_ptr<agent::multiprocess::RecoverableMessageQueue> queue;
    std::unique_ptr<CommandTransportFactory> factory;
    std::shared_ptr<CountingReceiver> receiver;
    std::unique_ptr<agent::multiprocess::CompanionReceiverBase> companion;
};

std::string workerEnd(const std::optional<int>& status)
{
    if (!status.has_value()) {
        return "still running";
    }
    if (WIFSIGNALED(*status)) {
        return "killed by signal " + std::to_string(WTERMSIG(*status));
    }
    return "exited with " + std::to_string(WEXITSTATUS(*status));
}

/// Kills and reaps the workers still there.
void killAll(const std::vector<pid_t>& children)
{
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
        (void)testsupport::waitForChild(child, std::chrono::seconds(10));
    }
}

/// What the companion lacks of a run whose commands did not all arrive, worker by worker (with
/// how each worker ended or that it still runs); the workers are killed and reaped.
std::string missingCommands(const BenchCompanion& companion, const std::vector<std::size_t>& before,
                            const std::vector<pid_t>& children, std::size_t perWorker)
{
    std::string text = "commands missing after " + std::to_string(kArrivalBound.count()) + " s:";
    for (std::size_t w = 0; w < children.size(); ++w) {
        const std::size_t got =
            companion.receiver->perWorker[w].load(std::memory_order_relaxed) - before[w];
        if (got >= perWorker) {
            continue;
        }
        const std::optional<int> status =
            testsupport::waitForChild(children[w], std::chrono::milliseconds(0));
        text += " worker " + std::to_string(w) + " (pid " + std::to_string(children[w]) + ", " +
                workerEnd(status) + "): " + std::to_string(got) + " of " +
                std::to_string(perWorker) + " arrived;";
    }
    killAll(children);
    return text;
}

/// Worker processes that each push `perWorker` commands into their command queue and flush
/// it, all released at once through a pipe; the time runs from the release to the companion's
/// last receiver call.
void BM_WorkerToCompanion(benchmark::State& state)
{
    const bool useQueue = state.range(0) != 0;
    const auto payloadSize = static_cast<std::size_t>(state.range(1));
    const auto workers = static_cast<int>(state.range(2));
    constexpr std::size_t perWorker = 2000;
    BenchCompanion companion(useQueue);
    std::vector<unsigned char> payload(payloadSize, 0x5A);
    if (payloadSize < sizeof(std::uint32_t) || static_cast<std::size_t>(workers) > kMaxWorkers) {
        state.SkipWithError("each command must hold its worker's number");
        return;
    }
    std::size_t expected = 0;
    for (auto _ : state) {
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        std::vector<std::size_t> before(static_cast<std::size_t>(workers));
        for (std::size_t w = 0; w < before.size(); ++w) {
            before[w] = companion.receiver->perWorker[w].load(std::memory_order_relaxed);
        }
        std::vector<pid_t> children;
        for (int w = 0; w < workers; ++w) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char go = 0;
                if (::read(gate[0], &go, 1) != 0) {
                    ::_exit(4);
                }
                const auto number = static_cast<std::uint32_t>(w);
                std::memcpy(payload.data(), &number, sizeof number);
                QuietLog workerLog;
                const CommandTransportFactory factory(useQueue, companion.settings(&workerLog));
                auto sender = factory.buildWorkerSender();
                agent::multiprocess::CmdQueue queue(agent::multiprocess::CmdQueue::DebugLogger(
                    &workerLog, util::RuntimeBooleanProperty()));
                queue.setSender(sender.get());
                for (std::size_t i = 0; i < perWorker; ++i) {
                    while (!queue.push(std::make_unique<BenchEvent>(&payload))) {
                        queue.sendPending();
                    }
                    if (i % 64 == 63) {
                        queue.sendPending();
                    }
                }
                while (queue.size() != 0) {
                    queue.sendPending();
                }
                ::_exit(0);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        expected += perWorker * static_cast<std::size_t>(workers);
        const auto start = std::chrono::steady_clock::now();
        ::close(gate[1]); // every worker reads the end of the pipe at once
        const bool arrived = companion.waitFor(expected);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        if (!arrived) {
            state.SkipWithError(missingCommands(companion, before, children, perWorker).c_str());
            break;
        }
        std::string unfinished;
        for (std::size_t w = 0; w < children.size(); ++w) {
            const std::optional<int> status =
                testsupport::waitForChild(children[w], std::chrono::seconds(30));
            if (!status.has_value() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
                unfinished += " worker " + std::to_string(w) + ": " + workerEnd(status);
            }
        }
        if (!unfinished.empty()) {
            killAll(children);
            state.SkipWithError(("every command arrived, but" + unfinished).c_str());
            break;
        }
    }
    const auto messages = static_cast<double>(state.iterations()) * perWorker * workers;
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.counters["ns/message"] =
        benchmark::Counter(messages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WorkerToCompanion)
    ->ArgNames({"queue", "bytes", "workers"})
    ->ArgsProduct({{0, 1}, {16, 4096}, {1, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// A socket companion listening on a name of its own and a worker's sender to it.
struct SocketCompanionPair {
    QuietLog log;
    std::string name = benchName("wor_comp_bench_");
    agent::multiprocess::ServerSocket server{nullptr, &log, ~std::size_t{0}};
    bool listening = server.create(name);
    agent::multiprocess::SocketWorkerEventSender sender{&log, name, nullptr};
};

/// The socket companion's allocations per frame once its spare buffers are warm: one frame
/// from a sender in this thread, read by pollOnce, the frame handed back at the next pass.
void BM_SocketCompanionAllocationsPerFrame(benchmark::State& state)
{
    SocketCompanionPair pair;
    if (!pair.listening) {
        state.SkipWithError("listen");
        return;
    }
    auto& server = pair.server;
    auto& sender = pair.sender;
    const std::vector<unsigned char> payload(static_cast<std::size_t>(state.range(0)), 1);
    std::vector<agent::multiprocess::ServerSocket::Frame> frames;
    const auto oneFrame = [&] {
        auto& buffer = sender.beginEvent(kBenchCommand);
        buffer.insert(buffer.end(), payload.begin(), payload.end());
        sender.send();
        // A frame that does not come within the bound fails the run.
        const auto deadline = std::chrono::steady_clock::now() + kArrivalBound;
        do {
            server.pollOnce(1000, frames);
        } while (frames.empty() && std::chrono::steady_clock::now() < deadline);
        return !frames.empty();
    };
    for (int i = 0; i < 64; ++i) {
        if (!oneFrame()) {
            state.SkipWithError("a frame of the warm-up never arrived");
            return;
        }
    }
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        if (!oneFrame()) {
            state.SkipWithError("a frame never arrived");
            break;
        }
    }
    state.counters["allocs/frame"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocations() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SocketCompanionAllocationsPerFrame)->Arg(16)->Arg(4096)->Arg(65536);

/// The socket companion's reading thread on a cycle's worth of frames (32, of sub-path size)
/// that the worker wrote back to back: CPU time per frame of the reading pass, and the read
/// calls it takes per frame (the rest of a payload and the next header come in one).
void BM_SocketCompanionBackToBackFrames(benchmark::State& state)
{
    SocketCompanionPair pair;
    if (!pair.listening) {
        state.SkipWithError("listen");
        return;
    }
    auto& server = pair.server;
    auto& sender = pair.sender;
    const std::vector<unsigned char> payload(static_cast<std::size_t>(state.range(0)), 1);
    constexpr int kFrames = 32;
    std::vector<agent::multiprocess::ServerSocket::Frame> frames;
    const auto readCalls = [] {
        unsigned long long calls = 0;
        if (FILE* io = std::fopen("/proc/thread-self/io", "re")) {
            char line[128];
            while (std::fgets(line, sizeof line, io) != nullptr &&
                   std::sscanf(line, "syscr: %llu", &calls) != 1) {
            }
            std::fclose(io);
        }
        return calls;
    };
    std::uint64_t reads = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFrames; ++i) {
            auto& buffer = sender.beginEvent(kBenchCommand);
            buffer.insert(buffer.end(), payload.begin(), payload.end());
            if (!sender.send()) {
                state.SkipWithError("send");
                return;
            }
        }
        std::size_t arrived = 0;
        const std::uint64_t readsBefore = readCalls();
        timespec start{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        const auto deadline = std::chrono::steady_clock::now() + kArrivalBound;
        while (arrived < kFrames && std::chrono::steady_clock::now() < deadline) {
            server.pollOnce(1000, frames);
            arrived += frames.size();
        }
        timespec end{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        reads += readCalls() - readsBefore;
        cpuSeconds += static_cast<double>(end.tv_sec - start.tv_sec) +
                      static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
        state.SetIterationTime(static_cast<double>(end.tv_sec - start.tv_sec) +
                               static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9);
        if (arrived < kFrames) {
            state.SkipWithError("a frame never arrived");
            break;
        }
    }
    const double framesRead = static_cast<double>(state.iterations()) * kFrames;
    state.counters["reads/frame"] = static_cast<double>(reads) / framesRead;
    state.counters["cpu_ns/frame"] = cpuSeconds * 1e9 / framesRead;
}
BENCHMARK(BM_SocketCompanionBackToBackFrames)->Arg(3000)->Arg(16)->UseManualTime();

/// The same for the queue's reassembly: a frame of one chunk needs nothing; a frame of
/// several chunks needs its reassembly buffer.
void BM_QueueCompanionAllocationsPerFrame(benchmark::State& state)
{
    QuietLog log;
    agent::multiprocess::MessageQueueChunkedEventProcessor sending(&log, 4096,
                                                                   [] { return false; });
    agent::multiprocess::MessageQueueChunkedEventProcessor receiving(&log, 4096,
                                                                     [] { return false; });
    std::vector<unsigned char> frame(static_cast<std::size_t>(state.range(0)) + 4, 1);
    std::vector<std::vector<unsigned char>> chunks(64, std::vector<unsigned char>(4096));
    std::vector<std::size_t> sizes(64);
    std::size_t handed = 0;
    const agent::multiprocess::MessageQueueChunkedEventProcessor::FrameFunction onFrame =
        [&](const unsigned char*, const unsigned char*) { ++handed; };
    // Only the companion's side is counted: the chunks are cut before.
    std::size_t count = 0;
    sending.sendChunked(frame, [&](const unsigned char* data, std::size_t size) {
        std::memcpy(chunks[count].data(), data, size);
        sizes[count++] = size;
        return true;
    });
    const auto oneFrame = [&] {
        for (std::size_t i = 0; i < count; ++i) {
            receiving.storeChunk(chunks[i].data(), chunks[i].data() + sizes[i], onFrame);
        }
    };
    for (int i = 0; i < 64; ++i) {
        oneFrame();
    }
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = benchsupport::allocations();
        oneFrame();
        allocations += benchsupport::allocations() - before;
    }
    state.counters["allocs/frame"] = benchmark::Counter(static_cast<double>(allocations) /
                                                        static_cast<double>(state.iterations()));
    benchmark::DoNotOptimize(handed);
}
BENCHMARK(BM_QueueCompanionAllocationsPerFrame)->Arg(16)->Arg(4096)->Arg(65536);

/// 1 MiB frames from a sender thread through the queue to the companion's receive thread.
void BM_QueueThroughput1MiB(benchmark::State& state)
{
    BenchCompanion companion(true);
    QuietLog workerLog;
    const CommandTransportFactory factory(true, companion.settings(&workerLog));
    auto sender = factory.buildWorkerSender();
    const std::vector<unsigned char> payload(1u << 20, 0x33);
    std::size_t expected = 0;
    for (auto _ : state) {
        auto& buffer = sender->beginEvent(kBenchCommand);
        buffer.insert(buffer.end(), payload.begin(), payload.end());
        if (!sender->send()) {
            state.SkipWithError("send");
            return;
        }
        if (!companion.waitFor(++expected)) {
            state.SkipWithError(("frame " + std::to_string(expected) + " never arrived").c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_QueueThroughput1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
