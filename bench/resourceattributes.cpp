// One full resource attribute collection for a process with about 200 attributes: 64
// process-group items, 40 OpenTelemetry pairs, a host metadata file of 60 entries and a process
// metadata file of 20, an EC2 instance with its tags, 10 tags in ZQ_TAGS and 10 custom
// properties. Into a new realm set (Enrichment) and into the identification storage
// (IdentificationMessage); the time and the allocations of one collection, and the number of
// attributes it stored.

#include "CountingAllocator.h"

#include <AgentDouble.h>
#include <ResourceAttributeTestSupport.h>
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
            ratest::addItem(result->groupItems, 1 + i, fmt::format("group-item-{}", i).c_str());
            ratest::addItem(result->nodeItems, 60 + i, fmt::format("node-item-{}", i).c_str());
        }

        for (int i = 0; i < 40; ++i) {
            otel.emplace_back(util::HashableString(fmt::format("otel.key{}", i)),
                              util::HashableString(fmt::format("value{}", i)));
        }
        agent.otelAttributes = &otel;

        agent.cloudData = ratest::ec2Instance({{"Name", "web-1"}, {"team", "a"}});

        std::map<std::string, std::string> values;
        for (int i = 0; i < 10; ++i) {
            values[fmt::format("customProp_property{}", i)] = fmt::format("value{}", i);
        }
        configuration = scratch.build(std::make_shared<logtest::RecordingLog>(util::Log::LEVEL_NONE),
                                      values);
        agent.configuration = configuration.get();

        std::string host;
        for (int i = 0; i < 60; ++i) {
            host += fmt::format("{}{}host.key{}=value{}\n", i == 20 ? "## host.tags\n" : "",
                                i == 40 ? "## host.custom_metadata\n" : "", i, i);
        }
        std::string process;
        for (int i = 0; i < 20; ++i) {
            process += fmt::format("process.key{}=value{}\n", i, i);
        }
        ratest::writeMetadataFiles(metadata.path(), host, process);
        pg_setEnrichmentDirForTesting(metadata.path().c_str());
    }

    ~Process() { pg_setEnrichmentDirForTesting(nullptr); }

    agentdouble::AgentDouble agent;

private:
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
