// Preemptive resolution of method ids and string ids: how long a method registration takes
// while another thread flushes many pending methods (the handler's lock is held only for the
// swap of its two containers), and what a steady-state flush allocates beyond the message
// bytes (its output buffer is reused, so nothing).

#include "CountingAllocator.h"

#include <agent/ConcurrentCachedStrings.h>
#include <agent/PreemptiveResolutionHandler.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigHub.h>
#include <instrumentation/core/DefaultMethodDesciptor.h>
#include <instrumentation/core/MethodRegistry.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using instrumentation::core::MethodDescriptorPtr;

/// A handler with both kinds switched on whose messages are dropped at once, as a dispatcher
/// that sent them would.
struct Preempting {
    explicit Preempting(std::size_t descriptorCount)
    {
        for (std::size_t i = 0; i < descriptorCount; ++i) {
            const std::string name = "module.Class.method" + std::to_string(i);
            descriptors.push_back(std::make_shared<instrumentation::core::DefaultMethodDesciptor>(
                name.c_str(), i + 1));
        }
        agent::PreemptiveResolutionHandler::Services services;
        services.log = &log;
        services.methodRegistry = &registry;
        services.cachedStrings = &strings;
        services.configHub = &hub;
        services.allocator = &allocator;
        services.send = [this](agent::communication::SerializedUniqueMessage&& message) {
            bytes.fetch_add(message.getPackedSize(), std::memory_order_relaxed);
            messages.fetch_add(1, std::memory_order_relaxed);
        };
        handler = std::make_unique<agent::PreemptiveResolutionHandler>(std::move(services));
        hub.resolveHive(agent::config::structured::CONFIG_HIVE_1)
            .update(R"({"booleanMap":{"subpathsender.preemptMethods":true,)"
                    R"("subpathsender.preemptStrings":true}})");
    }

    util::Log log{util::Log::LEVEL_NONE};
    util::RuntimeConfig runtime;
    instrumentation::core::MethodRegistry registry;
    // A threshold of 0 keeps a full cache caching however fast it turns over.
    agent::ConcurrentCachedStrings strings{&log, 5120, 0, &runtime, nullptr, false};
    agent::config::structured::ConfigHub hub{&log};
    agent::communication::MessageAllocator allocator{std::size_t{1} << 28};
    std::vector<MethodDescriptorPtr> descriptors;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> messages{0};
    std::unique_ptr<agent::PreemptiveResolutionHandler> handler;
};

/// One method registration (registry and handler) per iteration; with argument 1 another
/// thread flushes all the while, each flush carrying what was registered since the last.
void BM_MethodRegistrationWithConcurrentFlush(benchmark::State& state)
{
    Preempting preempting(1 << 16);
    const bool flushing = state.range(0) != 0;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> flushes{0};
    std::thread flusher;
    if (flushing) {
        flusher = std::thread([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                preempting.handler->flush();
                flushes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    const std::size_t count = preempting.descriptors.size();
    std::size_t next = 0;
    for (auto _ : state) {
        preempting.registry.addMethod(preempting.descriptors[next]);
        next = next + 1 == count ? 0 : next + 1;
    }
    stop = true;
    if (flusher.joinable()) {
        flusher.join();
    }
    const std::uint64_t done = flushes.load();
    state.counters["flushes"] = static_cast<double>(done);
    state.counters["methods/flush"] =
        done == 0 ? 0.0 : static_cast<double>(state.iterations()) / static_cast<double>(done);
}
BENCHMARK(BM_MethodRegistrationWithConcurrentFlush)->Arg(0)->Arg(1)->UseRealTime();

/// A flush of 200 pending methods and 200 pending strings once the output buffer has grown:
/// the heap allocations of the flush itself (the message bytes come from the message allocator).
void BM_SteadyStateFlush(benchmark::State& state)
{
    constexpr std::size_t PER_FLUSH = 200;
    Preempting preempting(PER_FLUSH);
    std::uint64_t key = 1;
    const auto fill = [&] {
        for (const MethodDescriptorPtr& descriptor : preempting.descriptors) {
            preempting.registry.addMethod(descriptor);
        }
        for (std::size_t i = 0; i < PER_FLUSH; ++i, ++key) {
            preempting.strings.put(key, std::make_unique<const util::HashableString>(
                                            "cached string " + std::to_string(key)));
        }
    };
    fill();
    preempting.handler->flush(); // the output buffer grows to its size here
    std::size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill();
        state.ResumeTiming();
        const std::size_t before = benchsupport::allocations();
        preempting.handler->flush();
        allocations += benchsupport::allocations() - before;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["allocs/flush"] = static_cast<double>(allocations) / iterations;
    state.counters["messages/flush"] =
        static_cast<double>(preempting.messages.load()) / (iterations + 1);
    state.counters["bytes/flush"] = static_cast<double>(preempting.bytes.load()) / (iterations + 1);
}
BENCHMARK(BM_SteadyStateFlush);

} // namespace
