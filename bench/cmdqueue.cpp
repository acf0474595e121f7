// The worker's command queue: push from several producer threads at once (a small lifecycle
// command, its allocation included), while one thread sends now and then, as the worker's
// periodic task does. "refused" counts pushes the full queue turned away.
#include <agent/multiprocess/CmdQueue.h>
#include <agent/multiprocess/CmdWorkerLifecycle.h>
#include <agent/multiprocess/IWorkerEventSender.h>
#include <util/RuntimeProperty.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace {

using agent::multiprocess::CmdQueue;
using agent::multiprocess::CmdWorkerLifecycle;

/// Takes every frame and drops it.
class DiscardingSender final : public agent::multiprocess::IWorkerEventSender {
public:
    Buffer& beginEvent(std::uint32_t commandId) override
    {
        startFrame(m_buffer, commandId);
        return m_buffer;
    }
    bool send() override { return true; }
    bool startCommandQueue(util::Log*) override { return true; }
    void disconnect() override {}

private:
    Buffer m_buffer;
};

struct SharedQueue {
    SharedQueue() { queue.setSender(&sender); }
    DiscardingSender sender;
    CmdQueue queue{CmdQueue::DebugLogger(nullptr, util::RuntimeBooleanProperty())};
};

SharedQueue& shared()
{
    static SharedQueue instance;
    return instance;
}

void BM_CmdQueuePushContended(benchmark::State& state)
{
    CmdQueue& queue = shared().queue;
    const bool sends = state.thread_index() == 0;
    std::int64_t refused = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!queue.push(std::make_unique<CmdWorkerLifecycle::Event>(
                1234, CmdWorkerLifecycle::WorkerState::HEARTBEAT))) {
            ++refused;
        }
        if (sends && (++n & 255) == 0) {
            queue.sendPending();
        }
    }
    if (sends) {
        // Every producer has left its loop here.
        queue.sendPending();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["refused"] =
        benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CmdQueuePushContended)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace
