// The cache of normalised SQL statements: a sensor that names a statement by its hash takes
// the cached statement through the core's API (a hit: no text is hashed or normalised), against
// a statement normalised afresh (a miss: the normaliser runs and its result is cached).

#include "PathCore.h"

#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/SqlCache.h>
#include <correlation/node/Node.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

const std::string STATEMENT =
    "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
    "WHERE o.total > 100.50 AND o.status = 'shipped' AND c.country IN ('AT', 'DE', 'CH') "
    "ORDER BY o.created DESC LIMIT 50";
constexpr std::uint64_t SENSOR_HASH = 0x5eed5eed5eedULL;

struct Core : benchsupport::PathCore {
    Core() : PathCore(correlation::attachmenttype::SQL) {}
};

void prepare(correlation::SQLAttachment& sql)
{
    sql.setMethodType(6);
    sql.setSqlOptions(4096, true, SENSOR_HASH);
    sql.setStatement(util::HashableString(STATEMENT));
}

void BM_SqlCacheHitBySensorHash(benchmark::State& state)
{
    Core c;
    correlation::Node node;
    correlation::SQLAttachment first;
    prepare(first);
    first.normalizeStatement(*c.core, &node); // cached under the sensor's hash
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            c.core->setReusedSqlAttachmentField(c.path, c.attachment, 0, SENSOR_HASH));
    }
}
BENCHMARK(BM_SqlCacheHitBySensorHash);

void BM_SqlCacheMissNormalises(benchmark::State& state)
{
    Core c;
    correlation::Node node;
    correlation::SQLAttachment sql;
    prepare(sql);
    const util::HashableString statement(STATEMENT);
    for (auto _ : state) {
        c.core->sqlCache().clear();
        sql.setStatement(statement);
        sql.normalizeStatement(*c.core, &node);
        benchmark::DoNotOptimize(sql.statement().data());
    }
}
BENCHMARK(BM_SqlCacheMissNormalises);

} // namespace
