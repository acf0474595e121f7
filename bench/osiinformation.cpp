// One build of the OS information message over this machine's readings (memory tables, network
// interfaces, boot time, and the mounted disks, which every build reads anew) with a
// process-group result of a few items: the time of the build and the message allocator bytes the
// finished message holds, and the heap allocations per build; then the key-value entry that one
// build makes most of (a UTF-8 text entry).
#include "CountingAllocator.h"
#include <AgentDouble.h>
#include <ManualSynchronizedClock.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/module/KeyValueFactory.h>
#include <agent/module/OsiInformation.h>
#include <osapi/FilterRules.h>
#include <osapi/Info.h>
#include <util/RuntimeConfig.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>
#include <zarudazuzidavazir/pg/ProcessGroupIdResult.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace {

struct Rig {
    Rig()
    {
        agent.runtimeShared = runtime;
        agent.clockProvider = &clock;
        agent.osInfo = std::make_shared<osapi::Info>();
        agent.osiId = 0x1122334455667788ULL;
        agent.processGroupId = 0xAB;
        agent.processGroupInstanceId = 0xCD;
        agent.ccsid = 1209;
        agent.hostGroup = "bench-hosts";
        agent.hostName = "bench-host";
        std::strcpy(result.groupName, "python app.py");
        std::strcpy(result.nodeName, "node");
        result.processGroupType = 21;
        add(result.groupItems, PG_ID_CALC_INPUT_KEY_PYTHON_SCRIPT, "app.py");
        add(result.groupItems, PG_ID_CALC_INPUT_KEY_ENVIRONMENT_ID, "env");
        add(result.nodeItems, PG_ID_CALC_INPUT_KEY_EXE_PATH, "/usr/bin/python3");
        process = agent::module::OsiInfoModule(&result).getProcessBlock();
        host.osInstanceName = "bench-host";
        host.osVersion = "Debian GNU/Linux 12 (kernel 6.1.0)";
        host.cpuCores = 4;
        host.logicalCpuCores = 8;
        host.osBitness = 2;
        osapi::info::SystemMemory memory;
        if (!agent.osInfo->systemMemory(memory).isError()) {
            host.systemMemory = memory;
        }
        (void)agent.osInfo->systemNetworkInterfaces(osapi::FilterRules(), false,
                                                    host.networkInterfaces);
    }

    static void add(PgIdItemList& list, std::uint32_t key, const char* text)
    {
        PgIdItem& item = list.items[list.count++];
        item.key = key;
        item.text = const_cast<char*>(text);
        item.value = item.text;
    }

    agent::module::OsiBuildInput input(bool withIdMetadata)
    {
        agent::module::OsiBuildInput in;
        in.agent = &agent;
        in.host = &host;
        in.process = &process;
        in.withIdMetadata = withIdMetadata;
        return in;
    }

    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    testsupport::ManualSynchronizedClock clock{1'700'000'000'000'000'000LL, true};
    agentdouble::AgentDouble agent;
    ProcessGroupIdResult result{};
    agent::module::OsiProcessBlock process;
    agent::module::OsiHostReadings host;
};

void BM_OsiInformationBuild(benchmark::State& state)
{
    Rig rig;
    agent::communication::MessageAllocator allocator(1 << 24);
    const agent::module::OsiBuildInput input = rig.input(state.range(0) != 0);
    std::uint64_t bytes = 0;
    const std::size_t allocationsBefore = benchsupport::allocations();
    for (auto _ : state) {
        agent::module::OsiInformationPointer message =
            agent::module::buildOsiInformation(allocator, input);
        bytes = allocator.getAllocatedSize();
        benchmark::DoNotOptimize(message.get());
    }
    state.counters["allocator_bytes"] = static_cast<double>(bytes);
    state.counters["interfaces"] = static_cast<double>(rig.host.networkInterfaces.size());
    state.counters["heap_allocs_per_build"] = benchmark::Counter(
        static_cast<double>(benchsupport::allocations() - allocationsBefore),
        benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OsiInformationBuild)->ArgName("idMetadata")->Arg(0)->Arg(1);

void BM_KeyValueTextEntry(benchmark::State& state)
{
    agent::communication::MessageAllocator allocator(1 << 20);
    agent::module::KeyValueFactory factory(allocator);
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        agent::module::KeyValueFactory::KeyValuePointer entry =
            factory.create("host.name", std::string_view("bench-host.example.org"));
        bytes = allocator.getAllocatedSize();
        benchmark::DoNotOptimize(entry.get());
    }
    state.counters["allocator_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_KeyValueTextEntry);

} // namespace
