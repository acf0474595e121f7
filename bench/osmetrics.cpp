// One OS metrics collection cycle: a supplier tick that takes the core-process, host and (where
// a cgroup layout is found) container snapshots with the real readers, reported as CPU time of
// the measuring thread and heap allocations per cycle; and the metric modules' fetch of a ring
// between two ticks, which hands out the same shared copy without copying; and the host and
// core-process metric modules' measure calls (pick and booking into their series) after a tick;
// and the vorn v2 cycle: a tick, the five system providers sampled by the real module, and on
// every sixth tick the report composed (shown apart).
#include "CountingAllocator.h"
#include "CpuClocks.h"
#include <AgentDouble.h>
#include <AgentLogTestSupport.h>

#include <ManualSynchronizedClock.h>
#include <VornV2ModuleTestSupport.h>
#include <agent/AgentCapability.h>
#include <agent/Configuration.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <agent/module/CoreProcessMetricsModule.h>
#include <agent/module/HostMetricsModule.h>
#include <agent/module/OsMeasurementSupplierModule.h>
#include <agent/vornv2/VornV2ModuleImpl.h>
#include <agent/vornv2/providers/ContainerMetricsProvider.h>
#include <agent/vornv2/providers/CoreProcessMetricsProvider.h>
#include <agent/vornv2/providers/DiskMetricsProvider.h>
#include <agent/vornv2/providers/HostMetricsProvider.h>
#include <agent/vornv2/providers/NicMetricsProvider.h>

#include <osapi/Info.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/AprInitializer.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using benchsupport::threadCpuNanos;

/// A supplier in mode All over the real OS readers. Its timer ticks once at the start and then
/// only after an hour, so the benchmark drives the ticks itself.
struct Supplier {
    Supplier()
    {
        agentdouble::AgentDouble& a = agent;
        a.runtimeShared = runtime;
        agent::BootstrapSettings bootstrap{agentLog, {}};
        bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        configuration = std::make_shared<agent::Configuration>(bootstrap, runtime, nullptr);
        a.configuration = configuration.get();
        a.timeProvider = &clock;
        a.osInfo = std::make_shared<osapi::Info>();
        a.osMetricsIntervalMs = 3'600'000;
        auto state = osapi::Info::containerState(nullptr, {}, {});
        if (state.has_value()) {
            containerState = std::move(*state);
            a.containerState = containerState.get();
        }
        // The module makes its timer through the agent's standard factory, which takes the
        // agent's consumption handler.
        a.consumptionHandler = std::make_shared<util::consumption::Handler>(handlerConfig, nullptr);
        module = std::make_unique<agent::module::OsMeasurementSupplierModule>(
            osmetrics::CollectingMode::All);
        module->init(&agent);
        // Let the timer's first tick end: from then on only the benchmark measures.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (module->getCoreProcessMeasurements() == nullptr ||
               module->getHostMeasurements() == nullptr) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("the supplier's timer never ticked");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Supplier() { module->shutdown(&agent); }

    void tick()
    {
        module->measureContainerMetrics();
        module->measureHostMetrics();
        module->measureCoreProcessMetrics();
    }

    util::AprInitializer apr;
    std::shared_ptr<logtest::KeepingAgentLog> agentLog =
        std::make_shared<logtest::KeepingAgentLog>();
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    std::shared_ptr<agent::Configuration> configuration;
    osapi::clocks::StdChronoSteadyClock clock;
    std::unique_ptr<osapi::Info::ContainerState> containerState;
    util::RuntimeConfig handlerConfig;
    agentdouble::AgentDouble agent;
    std::unique_ptr<agent::module::OsMeasurementSupplierModule> module;
};

void BM_CollectionCycle(benchmark::State& state)
{
    Supplier supplier;
    supplier.tick(); // the first cycle reads the once-only facts
    const std::size_t allocationsBefore = benchsupport::allocations();
    const std::int64_t cpuBefore = threadCpuNanos();
    for (auto _ : state) {
        supplier.tick();
    }
    const double cycles = static_cast<double>(state.iterations());
    state.counters["cpu_ns_per_cycle"] = static_cast<double>(threadCpuNanos() - cpuBefore) / cycles;
    state.counters["allocations_per_cycle"] =
        static_cast<double>(benchsupport::allocations() - allocationsBefore) / cycles;
    state.counters["container"] = supplier.containerState != nullptr ? 1 : 0;
}
BENCHMARK(BM_CollectionCycle)->Unit(benchmark::kMicrosecond);

void BM_FetchRingBetweenTicks(benchmark::State& state)
{
    Supplier supplier;
    supplier.tick();
    // The first fetch after a tick makes the copy; the ones until the next tick hand it out.
    benchmark::DoNotOptimize(supplier.module->getHostMeasurements());
    benchmark::DoNotOptimize(supplier.module->getCoreProcessMeasurements());
    const std::size_t allocationsBefore = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(supplier.module->getHostMeasurements());
        benchmark::DoNotOptimize(supplier.module->getCoreProcessMeasurements());
    }
    state.counters["allocations"] =
        static_cast<double>(benchsupport::allocations() - allocationsBefore);
}
BENCHMARK(BM_FetchRingBetweenTicks);

/// The supplier with the host and core-process modules booking its measurements, each into a
/// dispatcher of its own that never sends.
struct BookingModules {
    BookingModules()
    {
        supplier.agent.clockProvider = &cluster;
        supplier.agent.center = &center;
        supplier.agent.capabilities = static_cast<std::uint16_t>(
            agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic) |
            agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed));
        host->init(&supplier.agent);
        core->init(&supplier.agent);
        for (auto* dispatcher : {&hostDispatcher, &coreDispatcher}) {
            dispatcher->init({}, *supplier.runtime, nullptr, supplier.clock, cluster, center, 1, 2);
        }
    }

    Supplier supplier;
    testsupport::ManualSynchronizedClock cluster{0, true};
    agent::communication::NoopPeriodicMessageCenter center;
    std::shared_ptr<osmetrics::IMeasurementSupplier> rings{supplier.module.get(),
                                                           [](osmetrics::IMeasurementSupplier*) {}};
    std::shared_ptr<agent::module::HostMetricsModule> host =
        std::make_shared<agent::module::HostMetricsModule>(rings);
    std::shared_ptr<agent::module::CoreProcessMetricsModule> core =
        std::make_shared<agent::module::CoreProcessMetricsModule>(rings);
    agent::metrics::ManagedMetricsDispatcher hostDispatcher{"HostMetricsDispatcher"};
    agent::metrics::ManagedMetricsDispatcher coreDispatcher{"CoreProcessMetricsDispatcher"};
};

/// One host-module measure call after a host tick: the ring fetch (a new shared copy), the pick
/// and the booking of every host series; CPU time and allocations of the call alone.
void BM_HostModuleMeasure(benchmark::State& state)
{
    BookingModules modules;
    modules.supplier.tick();
    modules.host->measure(modules.hostDispatcher, modules.supplier.clock.now()); // series made
    std::size_t allocations = 0;
    std::int64_t cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        modules.supplier.module->measureHostMetrics();
        state.ResumeTiming();
        const std::size_t allocationsBefore = benchsupport::allocations();
        const std::int64_t cpuBefore = threadCpuNanos();
        benchmark::DoNotOptimize(
            modules.host->measure(modules.hostDispatcher, modules.supplier.clock.now()));
        cpu += threadCpuNanos() - cpuBefore;
        allocations += benchsupport::allocations() - allocationsBefore;
    }
    const double calls = static_cast<double>(state.iterations());
    state.counters["cpu_ns_per_measure"] = static_cast<double>(cpu) / calls;
    state.counters["allocations_per_measure"] = static_cast<double>(allocations) / calls;
}
BENCHMARK(BM_HostModuleMeasure)->Unit(benchmark::kMicrosecond);

/// The collection cycle with the modules booking: a supplier tick, then the host and
/// core-process measure calls.
void BM_CollectionCycleWithBooking(benchmark::State& state)
{
    BookingModules modules;
    modules.supplier.tick();
    const std::size_t allocationsBefore = benchsupport::allocations();
    const std::int64_t cpuBefore = threadCpuNanos();
    for (auto _ : state) {
        modules.supplier.tick();
        const auto now = modules.supplier.clock.now();
        benchmark::DoNotOptimize(modules.host->measure(modules.hostDispatcher, now));
        benchmark::DoNotOptimize(modules.core->measure(modules.coreDispatcher, now));
    }
    const double cycles = static_cast<double>(state.iterations());
    state.counters["cpu_ns_per_cycle"] = static_cast<double>(threadCpuNanos() - cpuBefore) / cycles;
    state.counters["allocations_per_cycle"] =
        static_cast<double>(benchsupport::allocations() - allocationsBefore) / cycles;
}
BENCHMARK(BM_CollectionCycleWithBooking)->Unit(benchmark::kMicrosecond);

/// The supplier's rings sampled by the five vorn v2 system providers in the real module, whose
/// task runs as the centre would run it, ten seconds apart; every sixth run sends a report.
struct VornV2Cycle : vornv2moduletest::ModuleRig {
    VornV2Cycle()
    {
        log.setFileLogLevel(util::Log::LEVEL_WARNING);
        agent.supplier = rings;
        agent.osInfo = supplier.agent.osInfo;
        agent.containerState = supplier.containerState.get();
        agent.processGroupIdResult = processGroup.get();
        namespace providers = agent::vornv2::providers;
        module.add(std::make_unique<providers::HostMetricsProvider>(&agent));
        module.add(std::make_unique<providers::DiskMetricsProvider>(&agent));
        module.add(std::make_unique<providers::NicMetricsProvider>(&agent));
        module.add(std::make_unique<providers::ContainerMetricsProvider>(&agent));
        module.add(std::make_unique<providers::CoreProcessMetricsProvider>(&agent));
        module.init(&agent);
        runtime.setBoolean("optionEnableVornV2ModuleNative", true, 100, false);
    }

    /// One cycle; true when it sent a report.
    bool cycle()
    {
        supplier.tick();
        ProtobufCMessage* report = runTask(allocator, std::chrono::seconds(10));
        if (report == nullptr) {
            return false;
        }
        agent::communication::MessageAllocator::freeMessage(report, allocator);
        return true;
    }

    Supplier supplier;
    std::shared_ptr<osmetrics::IMeasurementSupplier> rings{supplier.module.get(),
                                                           [](osmetrics::IMeasurementSupplier*) {}};
    std::shared_ptr<::ProcessGroupIdResult> processGroup = util::makeProcessGroupIdResult();
    agent::communication::MessageAllocator allocator{16 << 20};
    agent::vornv2::VornV2ModuleImpl module{0, 1, 6, std::chrono::seconds(10)};
};

void BM_VornV2SystemProvidersCycle(benchmark::State& state)
{
    VornV2Cycle rig;
    // Series and scratch buffers are made in the first report's cycles.
    for (int i = 0; i < 12; ++i) {
        rig.cycle();
    }
    std::int64_t samplingCpu = 0;
    std::int64_t sendingCpu = 0;
    std::size_t samplingAllocations = 0;
    std::size_t sendingAllocations = 0;
    std::int64_t sends = 0;
    for (auto _ : state) {
        const std::size_t allocationsBefore = benchsupport::allocations();
        const std::int64_t cpuBefore = threadCpuNanos();
        const bool sent = rig.cycle();
        const std::int64_t cpu = threadCpuNanos() - cpuBefore;
        const std::size_t allocations = benchsupport::allocations() - allocationsBefore;
        (sent ? sendingCpu : samplingCpu) += cpu;
        (sent ? sendingAllocations : samplingAllocations) += allocations;
        sends += sent ? 1 : 0;
    }
    const auto cycles = static_cast<double>(state.iterations());
    const auto sampling = std::max(1.0, cycles - static_cast<double>(sends));
    state.counters["cpu_ns_per_cycle"] = static_cast<double>(samplingCpu + sendingCpu) / cycles;
    state.counters["cpu_ns_per_sampling_cycle"] = static_cast<double>(samplingCpu) / sampling;
    state.counters["cpu_ns_per_sending_cycle"] =
        sends != 0 ? static_cast<double>(sendingCpu) / static_cast<double>(sends) : 0;
    state.counters["allocations_per_sampling_cycle"] =
        static_cast<double>(samplingAllocations) / sampling;
    state.counters["allocations_per_sending_cycle"] =
        sends != 0 ? static_cast<double>(sendingAllocations) / static_cast<double>(sends) : 0;
    state.counters["container"] = rig.supplier.containerState != nullptr ? 1 : 0;
    if (sends == 0 && state.iterations() >= 6) {
        state.SkipWithError("no report");
    }
}
BENCHMARK(BM_VornV2SystemProvidersCycle)->Unit(benchmark::kMicrosecond);

} // namespace
