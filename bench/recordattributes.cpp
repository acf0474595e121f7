// The record parser of span record attributes: a JSON record of about 1, 4 and 16 KiB (flat
// members of every scalar type, nested records and a record array) turned into one attribute
// with the tracing core's limits, as kemu_add_node_span_record_attribute does. Bytes/second
// gives the cost per KB of JSON; the allocation count shows what one record costs the heap.

#include "CountingAllocator.h"
#include "PathCore.h"

#include <technology/python/tracing/PythonCorrelationRecordParser.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using technology::python::tracing::detail::parseRecordAttribute;
using technology::python::tracing::detail::RecordKind;

/// One member group of about 250 bytes, numbered so that keys stay distinct.
std::string memberGroup(int i)
{
    const std::string n = std::to_string(i);
    return "\"http.route." + n + "\":\"/api/v1/orders/{id}/items\",\"count." + n +
           "\":" + std::to_string(i * 7919) + ",\"ratio." + n + "\":0.125,\"ok." + n +
           "\":true,\"user." + n + "\":{\"id\":\"u-" + n +
           "\",\"roles\":[\"admin\",\"ops\"],\"geo\":{\"lat\":48.2,\"lon\":16.37}},\"items." + n +
           "\":[{\"sku\":\"A-1\",\"qty\":2},{\"sku\":\"B-2\",\"qty\":1}]";
}

std::string recordOfAbout(std::size_t bytes)
{
    std::string json = "{";
    for (int i = 0; json.size() < bytes; ++i) {
        if (i > 0) {
            json += ',';
        }
        json += memberGroup(i);
    }
    return json + "}";
}

void BM_RecordParser(benchmark::State& state)
{
    benchsupport::CorrelationCore core;
    const std::string json = recordOfAbout(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            parseRecordAttribute(*core.core, 6, "record", json.c_str(), RecordKind::RECORD));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(json.size()));
    state.counters["json_bytes"] = static_cast<double>(json.size());
    // Operator new only: the JSON document's pool takes its chunks from malloc.
    const std::size_t before = benchsupport::allocations();
    benchmark::DoNotOptimize(
        parseRecordAttribute(*core.core, 6, "record", json.c_str(), RecordKind::RECORD));
    state.counters["allocs_per_record"] = static_cast<double>(benchsupport::allocations() - before);
}
BENCHMARK(BM_RecordParser)->Arg(1024)->Arg(4096)->Arg(16384);

} // namespace
