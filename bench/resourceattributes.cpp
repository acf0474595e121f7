// One full resource attribute collection for a process with about 200 attributes: 64
// process-group items, 40 OpenTelemetry pairs, a host metadata file of 60 entries and a process
// metadata file of 20, an EC2 instance with its tags, 10 tags in ZQ_TAGS and 10 custom
// properties. Into a new realm set (Enrichment) and into the identification storage
// (IdentificationMessage); the time and the allocations of one collection, and the number of
// attributes it stored.

#include "CountingAllocator.h"

#include <AgentDouble.h>
#include <LogTestSupport.h>
#include <PathTestSupport.h>
#include <ScratchConfiguration.h>

#include <agent/resourceattributes/ResourceAttributeCollector.h>
#include <util/HashableString.h>
#include <util/ProcessGroupIdResult.h>
#include <virtualization/cloud/CloudData.h>
#include <zarudazuzidavazir/pg/Enrichment.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

using agent::resourceattributes::CollectFor;
using agent::resourceattributes::ResourceAttributeCollector;

class Process {
public:
    Process()
    {
        // Before the first environment lookup, which keeps a copy of the environment.
        std::string tags;
        for (int i = 0; i < 10; ++i) {
            tags += fmt::format("{}tag{}=value{} ", i % 2 == 0 ? "primary_tags." : "", i, i);
        }
        ::setenv("ZQ_TAGS", tags.c_str(), 1);
        ::setenv("ZQ_APPLICATION_NAME", "shop", 1);

        agent.log = &log;
        agent.runtimeShared = runtime;
        agent.processGroupIdResult = result.get();
        result->hostId = 1;
        result->groupId = 2;
        result->groupInstanceId = 3;
        result->cgId = 4;
        result->cgiId = 5;
        std::snprintf(result->groupName, sizeof result->groupName, "%s", "shop-service");
        for (std::uint32_t i = 0; i < 32; ++i) {
            addItem(result->groupItems, 1 + i, fmt::format("group-item-{}", i));
            addItem(result->nodeItems, 60 + i, fmt::format("node-item-{}", i));
        }

        for (int i = 0; i < 40; ++i) {
            otel.emplace_back(util::HashableString(fmt::format("otel.key{}", i)),
                              util::HashableString(fmt::format("value{}", i)));
        }
        agent.otelAttributes = &otel;

        virtualization::cloud::CLOUD_DATA data;
        data.type = virtualization::cloud::CLOUD_TYPE::EC2;
        auto& ec2 = data.ec2Metadata.emplace();
        ec2.instanceId = "i-0123456789abcdef0";
        ec2.availabilityZone = "eu-west-1b";
        ec2.region = "eu-west-1";
        ec2.accountId = "111122223333";
        ec2.hostname = "ip-172-31-0-1";
        ec2.localHostname = "ip-172-31-0-1.internal";
        ec2.instanceType = "t3.micro";
        ec2.tags = {{"Name", "web-1"}, {"team", "a"}};
        agent.cloudData = std::make_shared<const virtualization::cloud::CLOUD_DATA>(data);

        std::map<std::string, std::string> values;
        for (int i = 0; i < 10; ++i) {
            values[fmt::format("customProp_property{}", i)] = fmt::format("value{}", i);
        }
        configuration = scratch.build(std::make_shared<logtest::RecordingLog>(util::Log::LEVEL_NONE),
                                      values);
        agent.configuration = configuration.get();

        const auto dir = metadata.path() / "vostrelan/enrichment";
        std::filesystem::create_directories(dir);
        std::ofstream host(dir / "zq_host_metadata.properties");
        for (int i = 0; i < 60; ++i) {
            host << (i == 20 ? "## host.tags\n" : "") << (i == 40 ? "## host.custom_metadata\n" : "")
                 << "host.key" << i << "=value" << i << '\n';
        }
        std::ofstream process(dir / "zq_metadata.properties");
        for (int i = 0; i < 20; ++i) {
            process << "process.key" << i << "=value" << i << '\n';
        }
        pg_setEnrichmentDirForTesting(metadata.path().c_str());
    }

    ~Process() { pg_setEnrichmentDirForTesting(nullptr); }

    agentdouble::AgentDouble agent;

private:
    static void addItem(PgIdItemList& list, std::uint32_t key, const std::string& value)
    {
        PgIdItem& item = list.items[list.count++];
        item = PgIdItem{};
        item.key = key;
        item.value = ::strdup(value.c_str());
        item.text = item.value;
    }

    logtest::RecordingLog log{util::Log::LEVEL_INFO};
    std::shared_ptr<util::RuntimeConfig> runtime = std::make_shared<util::RuntimeConfig>();
    std::shared_ptr<ProcessGroupIdResult> result = util::makeProcessGroupIdResult();
    agent::OpenTelemetryPairs otel;
    scratchconfig::ScratchConfiguration scratch;
    std::shared_ptr<agent::Configuration> configuration;
    pathtest::ScratchDirectory metadata;
};

Process& process()
{
    static Process instance;
    return instance;
}

void report(benchmark::State& state, std::size_t allocations, std::size_t attributes)
{
    state.counters["allocs/collect"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.counters["attributes"] = static_cast<double>(attributes);
}

void BM_CollectEnrichmentSet(benchmark::State& state)
{
    const ResourceAttributeCollector collector(process().agent);
    std::size_t attributes = 0;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        const auto set = collector.collectAttributes(CollectFor::Enrichment);
        attributes = set->primary().size() + set->secondary().size();
        benchmark::DoNotOptimize(set.get());
    }
    report(state, benchsupport::allocations() - before, attributes);
}
BENCHMARK(BM_CollectEnrichmentSet);

void BM_CollectIdentificationStorage(benchmark::State& state)
{
    const ResourceAttributeCollector collector(process().agent);
    std::size_t attributes = 0;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        resourceattributes::ResourceAttributeStorageBuilder builder(nullptr);
        collector.collect(builder, CollectFor::IdentificationMessage);
        attributes = builder.storage().size();
        benchmark::DoNotOptimize(&builder);
    }
    report(state, benchsupport::allocations() - before, attributes);
}
BENCHMARK(BM_CollectIdentificationStorage);

} // namespace
