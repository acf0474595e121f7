// The sub-path sender: its cycle intervals under steady traffic and under pool pressure, the
// CPU time of an idle process, the tracing hot paths (path start and end, method enter and
// exit) while the sender thread runs beside them, and what one finished web request's path
// costs the sending cycle.

#include <agent/SubPathMessageProcessor.h>
#include <agent/SubPathSender.h>
#include <agent/communication/MessageAllocator.h>
#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/MethodNodeParameter.h>
#include <osapi/clocks/StdChronoSteadyClock.h>

#include "CacheDisturber.h"
#include "CpuClocks.h"
#include "PathCore.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Runs the real sending cycle into its own allocator (the messages are dropped) and notes
/// when each cycle of a state began.
class TimingProcessor final : public agent::SubPathMessageProcessor {
public:
    void visit(const agent::communication::SendContext&,
               correlation::ISubPathMessageVisitor::Data& data) override
    {
        data.bytes.reset();
    }
    void sendPaths(correlation::Correlation& correlation, agent::SubPathSender& sender,
                   correlation::SendState state) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            starts[state.bits].push_back(steadyNanos());
        }
        correlation.sendPaths(allocator, sender, state);
    }

    /// The mean distance between the cycles of a state, in milliseconds (0 for fewer than 2).
    double meanIntervalMs(std::uint32_t state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto& times = starts[state];
        if (times.size() < 2) {
            return 0.0;
        }
        return static_cast<double>(times.back() - times.front()) /
               static_cast<double>(times.size() - 1) / 1e6;
    }
    /// The same over the cycles of all states but the given ones.
    double meanCycleIntervalMs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::int64_t> all;
        for (const auto& [state, times] : starts) {
            all.insert(all.end(), times.begin(), times.end());
        }
        std::sort(all.begin(), all.end());
        if (all.size() < 2) {
            return 0.0;
        }
        return static_cast<double>(all.back() - all.front()) / static_cast<double>(all.size() - 1) /
               1e6;
    }
    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex);
        starts.clear();
    }
    std::size_t cycles(std::uint32_t state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return starts[state].size();
    }

    agent::communication::MessageAllocator allocator{1 << 26};
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::int64_t>> starts;
};

/// Counts what a sending cycle hands on and drops it.
class DroppingVisitor final : public correlation::ISubPathMessageVisitor {
public:
    void visit(const agent::communication::SendContext&,
               correlation::ISubPathMessageVisitor::Data& data) override
    {
        bytes += data.bytes.size();
        ++messages;
        data.bytes.reset();
    }
    void onMessagesNotSent(std::uint32_t) override {}
    void wakeUp() override {}

    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
};

/// A tracing core with a started sender thread beside it; the plain cycle interval may be set
/// (microseconds, 0: the default of 100 ms).
struct SenderBench : benchsupport::CorrelationCore {
    explicit SenderBench(int cycleMicros = 0, int pathLimit = 0)
        : CorrelationCore([cycleMicros, pathLimit](util::RuntimeConfig& config) {
              if (cycleMicros > 0) {
                  config.registerInteger("subPathSender.sendFinishedPathsDelayUsec", 100000);
                  config.setInteger("subPathSender.sendFinishedPathsDelayUsec", cycleMicros, 1,
                                    true);
              }
              if (pathLimit > 0) {
                  config.registerInteger("correlation.absoluteSubPathLimit", 10000);
                  config.setInteger("correlation.absoluteSubPathLimit", pathLimit, 1, true);
              }
          })
    {
        correlation::Correlation::InitializeArgs args;
        args.clusterId = 1;
        core->initialize(args);
        sender = std::make_unique<agent::SubPathSender>(&log, config, &clock, nullptr, core.get(),
                                                        &processor, std::function<void()>{});
        sender->start(nullptr);
    }
    ~SenderBench()
    {
        sender->shutdown();
        sender.reset();
    }

    osapi::clocks::StdChronoSteadyClock clock;
    TimingProcessor processor;
    std::unique_ptr<agent::SubPathSender> sender;
};

/// Steady traffic (a path every millisecond) for 6.5 s: the intervals of the plain, local-path
/// and running-path cycles at their defaults (100, 200, 3000 ms).
void BM_SenderCycleScheduleSteadyTraffic(benchmark::State& state)
{
    for (auto _ : state) {
        SenderBench bench;
        const std::int64_t end = steadyNanos() + 6'500'000'000;
        while (steadyNanos() < end) {
            const correlation::HTrelline h = correlationtest::startPlainPath(*bench.core);
            bench.core->wakeSender();
            if (h != 0) {
                correlationtest::endPlainPath(*bench.core, h);
            }
            std::this_thread::sleep_for(1ms);
        }
        state.counters["cycle_ms"] = bench.processor.meanCycleIntervalMs();
        state.counters["local_update_ms"] = bench.processor.meanIntervalMs(0x5);
        state.counters["running_update_ms"] = bench.processor.meanIntervalMs(0x7);
        state.counters["running_updates"] = static_cast<double>(bench.processor.cycles(0x7));
    }
}
BENCHMARK(BM_SenderCycleScheduleSteadyTraffic)->Iterations(1)->Unit(benchmark::kSecond);

/// More than half of the path pool (a limit of 4000 paths) held open for 2 s: the plain
/// interval halves to 50 ms.
void BM_SenderCycleIntervalUnderPoolPressure(benchmark::State& state)
{
    for (auto _ : state) {
        SenderBench bench(0, 4000);
        std::vector<correlation::HTrelline> open;
        for (int i = 0; i < 3000; ++i) {
            const correlation::HTrelline h = correlationtest::startPlainPath(*bench.core);
            if (h != 0) {
                open.push_back(h);
            }
        }
        bench.core->wakeSender();
        std::this_thread::sleep_for(200ms);
        bench.processor.forget();
        std::this_thread::sleep_for(2s);
        state.counters["cycle_ms"] = bench.processor.meanCycleIntervalMs();
        state.counters["open_paths"] = static_cast<double>(open.size());
        for (const correlation::HTrelline h : open) {
            correlationtest::endPlainPath(*bench.core, h);
        }
    }
}
BENCHMARK(BM_SenderCycleIntervalUnderPoolPressure)->Iterations(1)->Unit(benchmark::kSecond);

/// No path at all for 10 s: the process's CPU time while the sender sleeps in its idle wait.
void BM_SenderIdleProcessCpu(benchmark::State& state)
{
    for (auto _ : state) {
        SenderBench bench;
        std::this_thread::sleep_for(100ms); // the first cycle, then the idle wait
        const std::int64_t before = benchsupport::processCpuNanos();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        const std::int64_t used = benchsupport::processCpuNanos() - before;
        state.counters["cpu_ms"] = static_cast<double>(used) / 1e6;
        state.counters["cycles"] = static_cast<double>(bench.processor.cycles(0x1) +
                                                       bench.processor.cycles(0x5) +
                                                       bench.processor.cycles(0x7));
    }
}
BENCHMARK(BM_SenderIdleProcessCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

/// Path start and end through the tracing API while the sender thread sends and releases the
/// finished paths (cycle every millisecond, so that the pool never runs dry).
void BM_PathStartEndThroughApiWithSender(benchmark::State& state)
{
    SenderBench bench(1000);
    const correlation::ExternalPathData external;
    const correlation::OptionalPathData optional;
    std::int64_t refused = 0;
    for (auto _ : state) {
        const correlation::HTrelline h =
            bench.core->startPath(1, -1, correlation::INVALID_LINK, external, optional);
        refused += h == 0 ? 1 : 0;
        benchmark::DoNotOptimize(bench.core->endPath(h, -1));
    }
    state.counters["refused/iter"] =
        static_cast<double>(refused) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PathStartEndThroughApiWithSender);

/// Method enter and exit on a running path while the sender thread updates it; a new path
/// every 256 nodes (the sender sends and releases the ended ones).
void BM_MethodEnterExitWithSender(benchmark::State& state)
{
    SenderBench bench(1000);
    correlation::Correlation& core = *bench.core;
    const auto startRooted = [&] {
        const correlation::HTrelline h = correlationtest::startPlainPath(core);
        core.methodEnter(h, benchsupport::enterParameter(core), true);
        return h;
    };
    correlation::HTrelline h = startRooted();
    std::int64_t n = 0;
    for (auto _ : state) {
        correlation::MethodNodeParameter p = benchsupport::enterParameter(core);
        benchmark::DoNotOptimize(core.methodEnter(h, p, true));
        p.methodValue = 0;
        p.methodId = 0;
        benchmark::DoNotOptimize(core.methodExitInternal(h, p, false));
        if ((++n & 255) == 0) {
            state.PauseTiming();
            correlationtest::endPlainPath(core, h);
            h = startRooted();
            state.ResumeTiming();
        }
    }
    correlationtest::endPlainPath(core, h);
}
BENCHMARK(BM_MethodEnterExitWithSender);

/// A web request's path as a traced route makes it: the request's attachment (address, method,
/// URI, host, a handful of request headers, the status and two response headers) and four
/// method nodes, one the root of the other three.
correlation::HTrelline webRequestPath(correlation::Correlation& core)
{
    using correlation::AttachmentValue;
    using correlation::WebRequestAttachment;
    const correlation::ExternalPathData external;
    const correlation::OptionalPathData optional;
    const correlation::HTrelline h =
        core.startPath(1, -1, correlation::INVALID_LINK, external, optional);
    if (h == 0) {
        return 0;
    }
    const correlation::HAttachment a =
        core.getAttachment(h, 0, correlation::attachmenttype::WEB_REQUEST,
                           correlation::Correlation::ATTACHMENT_OF_NEXT_NODE, 0);
    const auto text = [&](correlation::ATTACHMENT_FIELD_ID field, const char* value) {
        core.setAttachmentField(h, a, field, AttachmentValue::string(util::HashableString(value)));
    };
    const auto header = [&](correlation::ATTACHMENT_FIELD_ID field, const char* key,
                            const char* value) {
        core.setAttachmentField(
            h, a, field,
            AttachmentValue::mapEntry(util::HashableString(key), util::HashableString(value)));
    };
    text(WebRequestAttachment::CLIENT_IP, "127.0.0.1");
    text(WebRequestAttachment::REQUEST_METHOD, "GET");
    text(WebRequestAttachment::URI, "http://127.0.0.1:41234/nested");
    text(WebRequestAttachment::REQUESTED_HOSTNAME, "127.0.0.1:41234");
    text(WebRequestAttachment::SERVERNAME, "127.0.0.1");
    text(WebRequestAttachment::CONTEXTROOT, "/");
    text(WebRequestAttachment::REMOTE_ADDRESS, "127.0.0.1");
    header(WebRequestAttachment::REQUEST_HEADERS, "Host", "127.0.0.1:41234");
    header(WebRequestAttachment::REQUEST_HEADERS, "User-Agent", "Python-urllib/3.11");
    header(WebRequestAttachment::REQUEST_HEADERS, "Accept-Encoding", "identity");
    header(WebRequestAttachment::REQUEST_HEADERS, "Connection", "close");
    header(WebRequestAttachment::REQUEST_HEADERS, "X-Request-Id", "req-000123");
    std::uint32_t serials[4] = {};
    for (std::uint32_t& serial : serials) {
        correlation::MethodNodeParameter p = benchsupport::enterParameter(core);
        serial = p.serialNo;
        core.methodEnter(h, p, true);
        if (&serial == &serials[0]) {
            continue;
        }
        p.methodValue = 0;
        p.methodId = 0;
        core.methodExitInternal(h, p, false);
    }
    core.setAttachmentField(h, a, WebRequestAttachment::RESPONSE_STATUS,
                            AttachmentValue::integer(200));
    header(WebRequestAttachment::RESPONSE_HEADERS, "Content-Type", "text/plain");
    header(WebRequestAttachment::RESPONSE_HEADERS, "Content-Length", "2");
    correlation::MethodNodeParameter root;
    root.serialNo = serials[0];
    core.methodExitInternal(h, root, false);
    return core.endPath(h, -1) ? h : 0;
}

/// The sending cycle's cost per finished web request's path (attachment and four method
/// nodes): a batch of paths (`paths`: as many as a busy process ends in one 100 ms cycle)
/// is made untimed, then the cycles that send and release them are timed; per_path is the
/// sender thread's CPU time for one path (seconds), write_per_path and release_per_path its
/// parts in the two cycles. The messages are dropped where a processor would hand them on.
/// With `cold:1` the caches are emptied after the paths were made and again between the two
/// cycles (untimed), as in a serving process: the request threads wrote the paths on other
/// cores some 100 ms before they are sent, the next cycle gives them back 100 ms after that,
/// and the interpreter's work evicts them in between. `paths:20` is the cycle of a quieter
/// process (200 requests a second): fewer paths share a cold cycle.
void BM_SenderCostPerWebRequestPath(benchmark::State& state)
{
    benchsupport::CorrelationCore bench;
    correlation::Correlation::InitializeArgs args;
    args.clusterId = 1;
    bench.core->initialize(args);
    correlation::Correlation& core = *bench.core;
    agent::communication::MessageAllocator allocator(1 << 26);
    DroppingVisitor visitor;
    const auto batch = static_cast<int>(state.range(0));
    const bool cold = state.range(1) != 0;
    benchsupport::CacheDisturber disturber;
    if (cold) {
        disturber.prepare(false);
    }
    std::int64_t paths = 0;
    std::int64_t releaseNanos = 0;
    std::int64_t writeNanos = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < batch; ++i) {
            paths += webRequestPath(core) != 0 ? 1 : 0;
        }
        if (cold) {
            disturber.disturb();
        }
        state.ResumeTiming();
        // The cycle that sends them, and the next one, which gives them back to the pool; in a
        // serving process that one comes a cycle's delay later, the paths gone cold again.
        const std::int64_t writeStart = benchsupport::threadCpuNanos();
        core.sendPaths(allocator, visitor, correlation::SendState{correlation::SendState::FINISHED});
        writeNanos += benchsupport::threadCpuNanos() - writeStart;
        if (cold) {
            state.PauseTiming();
            disturber.disturb();
            state.ResumeTiming();
        }
        const std::int64_t releaseStart = benchsupport::threadCpuNanos();
        core.sendPaths(allocator, visitor, correlation::SendState{correlation::SendState::FINISHED});
        releaseNanos += benchsupport::threadCpuNanos() - releaseStart;
    }
    const auto perPath = [paths](double total) {
        return paths > 0 ? total / static_cast<double>(paths) : 0.0;
    };
    state.counters["write_per_path"] = perPath(static_cast<double>(writeNanos) / 1e9);
    state.counters["release_per_path"] = perPath(static_cast<double>(releaseNanos) / 1e9);
    state.counters["per_path"] = benchmark::Counter(
        static_cast<double>(paths), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_path"] = perPath(static_cast<double>(visitor.bytes));
    state.counters["messages_per_path"] = perPath(static_cast<double>(visitor.messages));
}
BENCHMARK(BM_SenderCostPerWebRequestPath)
    ->ArgNames({"paths", "cold"})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Unit(benchmark::kMicrosecond);

} // namespace
