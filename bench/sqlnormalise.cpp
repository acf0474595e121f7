// SQL normalisation of a 1 KiB statement with a reused normaliser and output string. The steady
// state must not allocate: this binary counts every global operator new and fails the benchmark
// when an iteration allocates.

#include <util/normalizer/sql/Normalizer.h>

#include <benchmark/benchmark.h>

#include "CountingAllocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// About 1 KiB: literals, an IN list, a JSON literal, comments and qualified names.
std::string statement()
{
    std::string sql = "/* orders report */ SELECT o.id, o.customer_id, o.total, c.name, c.email, "
                      "CAST(o.created AS VARCHAR(32)) FROM \"shop\".\"orders\" o JOIN "
                      "\"shop\".\"customers\" c ON c.id = o.customer_id WHERE o.total > 100.50 "
                      "AND o.status = 'shipped' AND c.country IN (?, ?, ?, ?, ?, ?, ?, ?) "
                      "AND o.meta = {\"channel\": \"web\", \"tags\": [1, 2, 3]} ";
    for (int i = 0; sql.size() < 1000; ++i) {
        sql += "AND o.note_" + std::to_string(i) + " <> 'no comment " + std::to_string(i * 7) +
               "' -- reviewed\n";
    }
    sql += "ORDER BY 2 LIMIT 50";
    return sql;
}

void normalizeStatement(benchmark::State& state)
{
    const std::string sql = statement();
    const bool jsonLiterals = state.range(0) != 0;
    util::normalizer::sql::Normalizer normalizer;
    std::string out;
    std::string command;
    command.reserve(16);
    // Warm up: the first call sizes the token list and the output.
    const std::size_t start = benchsupport::allocations();
    normalizer.normalize(sql.c_str(), 2048, jsonLiterals, out, &command);
    state.counters["warmupAllocs"] = static_cast<double>(benchsupport::allocations() - start);

    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        normalizer.normalize(sql.c_str(), 2048, jsonLiterals, out, &command);
        benchmark::DoNotOptimize(out.data());
    }
    const std::size_t allocations = benchsupport::allocations() - before;
    if (allocations != 0) {
        state.SkipWithError("the steady state allocated");
    }
    state.counters["allocs"] = static_cast<double>(allocations);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sql.size()));
}

} // namespace

BENCHMARK(normalizeStatement)->ArgName("json")->Arg(0)->Arg(1);
