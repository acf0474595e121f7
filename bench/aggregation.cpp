// Node aggregation per node: the aggregator's verdict for runs of database calls at one depth,
// through the DynamoDB rule (attachment lookups, 64-bit key sums) and through a rule whose key
// is the method id alone (the map per depth and the counters). Keys are sums looked up in an
// open-addressing map; no text is compared on the way.

#include "PathCore.h"

#include <correlation/AttachmentValue.h>
#include <correlation/aggregation/Aggregator.h>
#include <correlation/aggregation/DynamoDbAggregationRule.h>
#include <correlation/aggregation/LowContributorAggregationRule.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>

namespace {

using namespace correlation;

// Builds the fixed input of a run once, before the timed loop: a started sub-path and a row of
// sibling-like method nodes at one depth, with attachments only when `database` is set. The rule
// is registered by pointer, so it has to outlive this object; both benchmarks declare theirs
// before calling runAggregator.
struct AggregationBench : benchsupport::CorrelationCore {
    AggregationBench(AggregationRule& rule, std::size_t nodeCount, std::size_t distinct,
                     bool database)
        : CorrelationCore([](util::RuntimeConfig& config) {
              // The same 512 that runAggregator gives its Aggregator; keep the two in step.
              config.setInteger("maximumAggregationsPerNodeSequence", 512,
                                util::RuntimeConfig::PRIORITY_OPTION, false);
          })
    {
        core->registerAggregationRule(agent::AgentType::PYTHON, &rule);
        path = core->allocateSubPath();
        path->setTagId(core->nextTagId());
        path->start(*core, SubPath::Type::PATH, {});
        for (std::size_t i = 0; i < nodeCount; ++i) {
            Node& n = nodes.emplace_back();
            n.type = Node::Method;
            n.depth = 3;
            n.sensorId = 1;
            // Ids cycle: with 1000 nodes and 16 distinct, node 17 gets id 1001, ids 1000 to 1007
            // occur 63 times and 1008 to 1015 62 times.
            n.methodId = 1000 + i % distinct;
            n.duration = 1000;
            n.aggregationCandidate = true;
            if (database) {
                attach(n, attachmenttype::CONNECTION_POOL, [&](Attachment& pool) {
                    pool.setField(*core, ConnectionPoolAttachment::NAME,
                                  AttachmentValue::string(util::HashableString("pool")));
                    pool.setField(*core, ConnectionPoolAttachment::AGGREGATION_MECHANISM,
                                  AttachmentValue::integer(15));
                });
                attach(n, attachmenttype::SQL, [&](Attachment& sql) {
                    sql.setField(*core, SQLAttachment::METHOD_TYPE,
                                 AttachmentValue::integer(110));
                    // The table number follows the same cycle as the method id, so `distinct` sets
                    // the number of different statements too.
                    sql.setField(*core, SQLAttachment::STATEMENT,
                                 AttachmentValue::string(util::HashableString(
                                     "GetItem table-" + std::to_string(i % distinct))));
                });
            }
        }
    }
    template <typename Fill>
    void attach(Node& node, std::int32_t type, Fill&& fill)
    {
        // The fields are set before the node receives the attachment, so addAttachment sees it
        // complete.
        std::shared_ptr<Attachment> a(constructAttachment(type));
        fill(*a);
        node.addAttachment(*core, path.get(), a, false);
    }

    // Members are destroyed in reverse order and before the base: first the nodes, then the path,
    // and the core last.
    SubPathUniquePtr path;
    std::deque<Node> nodes;
};

void runAggregator(benchmark::State& state, AggregationRule& rule, bool database)
{
    const auto nodeCount = static_cast<std::size_t>(state.range(0));
    const auto distinct = static_cast<std::size_t>(state.range(1));
    AggregationBench bench(rule, nodeCount, distinct, database);
    Aggregator aggregator(512);
    for (auto _ : state) {
        // Every pass starts from a reset aggregator; otherwise counts from earlier passes would
        // carry over into the verdicts.
        aggregator.reset(0);
        for (Node& node : bench.nodes) {
            // The nodes are reused by each pass, so the field goes back to its default first. This
            // assignment is part of the measured time.
            node.aggregationResult = AggregationResult{};
            AggregationResult result;
            aggregator.aggregate(*bench.core, *bench.path, &node, result);
            benchmark::DoNotOptimize(result);
        }
    }
    // Items are nodes, which makes the reported rate a per-node figure.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_AggregatorDynamoDb(benchmark::State& state)
{
    DynamoDbAggregationRule rule(0);
    runAggregator(state, rule, true);
}
// Node count, then distinct keys: one key for all, 16 long groups, or 512 keys of which 488 occur
// twice and 24 once.
BENCHMARK(BM_AggregatorDynamoDb)->Args({1000, 1})->Args({1000, 16})->Args({1000, 512});

void BM_AggregatorMethodKey(benchmark::State& state)
{
    LowContributorAggregationRule rule(1, 0, 99);
    runAggregator(state, rule, false);
}
BENCHMARK(BM_AggregatorMethodKey)->Args({1000, 1})->Args({1000, 16})->Args({1000, 512});

} // namespace
