/*
 * Folds local paths of one node into an anchor path, so that equal work started from the same
 * place is kept once with summed counts. aggregate() derives a content hash from the node, mixes
 * in the parent path and node index, and hands the result to tryAggregate(). The first path of a
 * key becomes the anchor; later ones pass through mergeNodeContent() and are marked as aggregated
 * away. The map holds plain pointers to paths and nodes without owning them, so these must outlive
 * their entries until clear().
 */
#include <correlation/aggregation/localpath/LocalPathAggregator.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/aggregation/AggregationMerges.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/LocalPathInfo.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <algorithm>
#include <memory>
#include <tuple>

namespace correlation {

namespace localpathaggregation {

constexpr std::int32_t MECHANISM_CQL = 6;
constexpr std::int32_t MECHANISM_DYNAMO_DB = 15;
constexpr std::uint8_t FEATURE_DB = 1;
constexpr std::uint8_t FEATURE_CQL = 8;

// A negative id keeps its sign through the 64-bit step: -1 becomes 64 one bits before the
// conversion to the hash type.
hash::Type widened(std::int32_t value) noexcept
{
    return static_cast<hash::Type>(static_cast<std::int64_t>(value));
}

// A missing attachment gives 0, which aggregate() reads as "no key", so such a node is not folded.
// The shared pointer is declared before the guard, so the attachment outlives its lock.
hash::Type attachmentHash(Correlation& correlation, const Node& node, std::int32_t type)
{
    const std::shared_ptr<Attachment> attachment = node.getAttachment(type);
    if (attachment == nullptr) {
        return hash::Type{0};
    }
    AttachmentLockGuard lock(attachment.get());
    return attachment->getAggregationHash(correlation);
}

// The rows of the node's result set go to its SQL attachment once: a node that passed them on
// already keeps them there.
void applyResultSetToSql(Correlation& correlation, Node& node)
{
    if (node.attachmentResultPending) {
        node.passAttachmentResult(correlation);
    }
}

// A negative time or count is replaced by the added value, else the value is added.
void addOrSet(std::int64_t& target, std::int64_t value) noexcept
{
    // With -1 for "unknown", adding 500 gives 500 and not 499; adding 300 after that gives 800.
    target = target < 0 ? value : target + value;
}

} // namespace localpathaggregation

LocalPathAggregate::LocalPathAggregate(::correlation::hash::Type key, SubPath* path,
                                       Node* aggregatedNode, Hint pathHint)
    : hash(key), localPath(path), node(aggregatedNode), hint(pathHint)
{
    UTIL_ASSERT_TEXT(hash != 0 && localPath != nullptr && node != nullptr,
                     "hash!=hash::Type(hash::INVALID_HASH) && localPath!=nullptr && "
                     "node!=nullptr");
}

// The pointer leads into a flat map, which moves its elements when it grows: it must not be kept
// across a later aggregate() or clear().
const LocalPathAggregate* LocalPathAggregator::find(hash::Type key) const noexcept
{
    const auto found = m_aggregates.find(key);
    return found != m_aggregates.end() ? &found->second : nullptr;
}

// Starts from the hash of the connection pool and refines it with span attributes (DynamoDB) and
// the SQL statement. Without an SQL attachment the earlier parts alone form the key.
std::pair<hash::Type, LocalPathAggregate::Hint>
LocalPathAggregator::computeDbKey(Correlation& correlation, const SubPath& localPath, Node& node)
{
    using namespace localpathaggregation;
    std::pair<hash::Type, LocalPathAggregate::Hint> key{hash::Type{0}, LocalPathAggregate::NONE};
    const std::shared_ptr<Attachment> pool = node.getAttachment(attachmenttype::CONNECTION_POOL);
    if (pool == nullptr) {
        return key;
    }
    const std::int32_t mechanism = getAggregationMechanism(&node);
    if (static_cast<std::int32_t>(correlation.agentType()) == 2) {
        const std::uint8_t features = localPath.optionalPathData().parameterBits;
        // Which bit is needed depends on the mechanism: with parameterBits 1 a CQL node gives 1 &
        // 8 = 0 and gets no key, while other database nodes pass; with 9 both kinds pass.
        if ((features & (mechanism == MECHANISM_CQL ? FEATURE_CQL : FEATURE_DB)) == 0) {
            return key;
        }
    }
    {
        // The block ends the pool's lock before the SQL attachment is locked below, so this
        // function does not hold both at once.
        AttachmentLockGuard lock(pool.get());
        key.first = pool->getAggregationHash(correlation);
    }
    if (mechanism == MECHANISM_DYNAMO_DB) {
        // The hint does not enter the hash; it travels with the aggregate and selects the DynamoDB
        // steps in mergeNodeContent().
        key.second = LocalPathAggregate::DYNAMO_DB;
        if (correlation.config().current().respectDynamoDbSpanAttributes.get() &&
            !node.spanAttributes().empty()) {
            // Calls to the same pool that differ in the aggregation attributes get different keys
            // and stay apart.
            key.first = hash::combine(
                key.first, node.hashAggregationKeyValues(aggregationAttributeKeys(correlation)));
        }
    }
    const std::shared_ptr<Attachment> sqlHolder = node.getAttachment(attachmenttype::SQL);
    if (auto* sql = dynamic_cast<SQLAttachment*>(sqlHolder.get())) {
        AttachmentLockGuard lock(sqlHolder.get());
        // Normalising comes before hashing, both under one lock, so no other holder of the lock
        // can change the statement in between.
        sql->normalizeStatement(correlation, &node);
        key.first = hash::combine(key.first, sql->getAggregationHash(correlation));
    }
    return key;
}

bool LocalPathAggregator::aggregate(Correlation& correlation, const LocalPathInfo& localPathInfo,
                                    SubPath* localPath, Node* node)
{
    using namespace localpathaggregation;
    if (localPath == nullptr || node == nullptr) {
        return false;
    }
    hash::Type content = 0;
    LocalPathAggregate::Hint hint = LocalPathAggregate::NONE;
    // Ordinary nodes are told apart by method alone. Candidates and custom service nodes are keyed
    // by kind, the first matching branch winning; one that is neither database, external call nor
    // exception keeps content 0 and is not folded.
    if (!node->aggregationCandidate && !node->customServiceNode) {
        content = node->methodId;
    } else if (node->databaseNode) {
        std::tie(content, hint) = computeDbKey(correlation, *localPath, *node);
    } else if (node->externalCallNode) {
        content = attachmentHash(correlation, *node, attachmenttype::EXTERNAL_CALL);
    } else if (node->type == Node::Exception) {
        content = attachmentHash(correlation, *node, attachmenttype::EXCEPTION);
    }
    // This test has to come before the parent ids are mixed in: afterwards a missing content could
    // no longer be recognised by its zero.
    if (content == hash::Type{0}) {
        return false;
    }
    // Only local paths started from the same node of the same path fold together.
    hash::Type key = hash::combine(widened(localPathInfo.parentLocalPathId), content);
    // For content c started from node 3 of path 7 the key is combine(3, combine(7, c)); the same
    // content started from node 4 gets its own. Only the hash is compared later, not the contents
    // themselves.
    key = hash::combine(widened(localPathInfo.parentNodeIndex), key);
    const bool taken = tryAggregate(correlation, LocalPathAggregate(key, localPath, node, hint));
    // `taken` is also true for a path that has just become an anchor, so the line appears for new
    // aggregates as well as merged paths.
    if (taken && correlation.debugFlags().logLocalPathAggregation.get()) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "LP-AGGREGATE-CANDIDATE {} - {}", localPath->getDebugString(),
                                node->toDebugString(correlation));
    }
    return taken;
}

bool LocalPathAggregator::tryAggregate(Correlation& correlation,
                                       const LocalPathAggregate& aggregate)
{
    const auto found = m_aggregates.find(aggregate.hash);
    if (found != m_aggregates.end()) {
        LocalPathAggregate& anchor = found->second;
        // The same node offered twice must not be merged into itself, which would count its
        // execution and times again.
        if (anchor.node == aggregate.node) {
            return false;
        }
        ++anchor.count;
        mergeNodeContent(correlation, anchor.localPath, anchor.node, aggregate);
        aggregate.localPath->setAggregatedAway();
        return true;
    }
    // The entry is a copy with count 1; its pointers make this path and node the target of later
    // merges.
    m_aggregates.emplace(aggregate.hash, aggregate);
    // The mark is set as soon as the anchor is stored, even if no second path ever joins it.
    aggregate.localPath->setLocalPathAggregate();
    Node* node = aggregate.node;
    // Pending rows of the anchor reach its SQL attachment now, before merged nodes add theirs to
    // the same attachment.
    if (!node->aggregationRoot && node->databaseNode) {
        node->ensureAggregationContent();
        localpathaggregation::applyResultSetToSql(correlation, *node);
    }
    return true;
}

// Changes only the anchor's side of the counts and times; the caller raises the aggregate's count
// and drops the merged path. A null anchorPath is tolerated: the steps that need a path are then
// left out and times are not shifted.
void LocalPathAggregator::mergeNodeContent(Correlation& correlation, SubPath* anchorPath,
                                           Node* anchorNode, const LocalPathAggregate& aggregate)
{
    Node* node = aggregate.node;
    UTIL_ASSERT_TEXT(node != nullptr, "node!=nullptr");
    UTIL_ASSERT_TEXT(anchorNode != nullptr, "anchorNode!=nullptr");
    anchorNode->updateAggregationContent([&](NodeAggregationContent& content) {
        // The first merge enters the anchor's own node before the other one; hasData then keeps
        // later merges from entering it again. The anchor's exit time is the starting value for
        // the latest end.
        if (!content.counts.hasData) {
            content.counts.addNode(*anchorNode, ReservoirMode::NoSamples);
            content.counts.latestEndTime = anchorNode->exitTime;
            content.counts.hasData = true;
        }
    });
    bool resultSetMerged = false;
    // A node with result set data contributes through that data alone: its execution, times,
    // memory and row counts are not added below.
    if (anchorNode->databaseNode && node->getResultSetAggregation().hasData) {
        mergeResultSetAggregation(anchorNode, node);
        resultSetMerged = true;
    }
    if (!resultSetMerged) {
        anchorNode->updateAggregationContent([&](NodeAggregationContent& content) {
            content.counts.addNode(*node, ReservoirMode::NoSamples);
        });
        anchorNode->mergeTimesFrom(*node);
        // Only the node's own bytes are added: 900 in total with 700 in children adds 200, and a
        // children's sum above the total adds 0 instead of lowering the anchor.
        anchorNode->allocatedBytes +=
            std::max<std::int64_t>(0, node->allocatedBytes - node->childrenAllocatedBytes);
        if (anchorNode->databaseNode) {
            mergeRowCounts(anchorNode, node);
            if (aggregate.hint == LocalPathAggregate::DYNAMO_DB && anchorPath != nullptr) {
                moveRemoteCallClientAttachment(correlation, *anchorPath, *anchorNode, *node);
                removeAggregationSpanAttributes(correlation, anchorNode);
            }
        }
    }
    // Node times count from their own path's start: the merged node's are moved to the
    // anchor path's clock.
    const std::int64_t shift = anchorPath != nullptr && aggregate.localPath != nullptr
                                   ? aggregate.localPath->osStartNanos() - anchorPath->osStartNanos()
                                   : 0;
    // A negative entry time skips both start and end. With path starts 1000 (anchor) and 1500
    // (merged) the shift is 500, so entry 20 and exit 80 become 520 and 580. If the merged path
    // began at 400, the shift is -600 and the entry is held at 0.
    if (node->entryTime >= 0) {
        const std::int64_t start = std::max<std::int64_t>(0, node->entryTime + shift);
        // The start can only move earlier and the latest end only later, so the order in which
        // paths are merged does not change the covered span.
        if (start < anchorNode->entryTime) {
            anchorNode->entryTime = start;
        }
        if (node->exitTime >= 0) {
            const std::int64_t end = node->exitTime + shift;
            anchorNode->updateAggregationContent([&](NodeAggregationContent& content) {
                if (end > content.counts.latestEndTime) {
                    content.counts.latestEndTime = end;
                    content.counts.hasData = true;
                }
            });
        }
    }
    if (anchorPath != nullptr) {
        updateAutosensorAttachment(correlation, *anchorPath, *anchorNode, *node);
    }
    mergeAggregationSpanAttributes(correlation, 1, anchorNode, node);
    anchorNode->setContentChanged(true);
}

void LocalPathAggregator::logAggregates(Correlation& correlation) const
{
    for (const auto& [key, aggregate] : m_aggregates) {
        if (aggregate.count <= 1) {
            continue;
        }
        // Tested only once an aggregate worth logging is found. Returning ends the whole loop, as
        // the level is the same for the remaining entries.
        if (!util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG)) {
            return;
        }
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "LP-AGGREGATE Hash({}) - Cnt({}) - {} - {}",
                                logging::getHexString(key), aggregate.count,
                                aggregate.localPath->getDebugString(),
                                aggregate.node->toDebugString(correlation));
    }
}

void mergeResultSetAggregation(Node* anchorNode, Node* node)
{
    using localpathaggregation::addOrSet;
    if (anchorNode == nullptr || node == nullptr || anchorNode == node) {
        return;
    }
    const std::shared_ptr<Attachment> sqlHolder = anchorNode->getAttachment(attachmenttype::SQL);
    auto* sql = dynamic_cast<SQLAttachment*>(sqlHolder.get());
    if (sql == nullptr) {
        return;
    }
    // A copy, so that all steps below use the same values while the anchor's content is being
    // updated.
    const ResultSetAggregation snapshot = node->getResultSetAggregation();
    anchorNode->updateAggregationContent([&](NodeAggregationContent& content) {
        ResultSetAggregation& target = content.resultSet;
        if (snapshot.rowCount > 0) {
            target.rowCount += snapshot.rowCount;
            target.hasData = true;
        }
        // A duration of 0 counts as known and sets hasData, whereas a row count of 0 does not.
        if (snapshot.duration >= 0) {
            target.hasData = true;
            addOrSet(target.duration, snapshot.duration);
        }
        // The last merged fetch size wins here, while the SQL attachment below keeps its first
        // known one: 100 followed by 50 leaves 50 in the result set and 100 in the attachment.
        target.fetchSize = snapshot.fetchSize;
    });
    {
        AttachmentLockGuard lock(sqlHolder.get());
        sql->addRowsReturned(snapshot.rowCount);
        if (sql->fetchSize() < 0 && snapshot.fetchSize >= 0) {
            sql->setFetchSize(snapshot.fetchSize);
        }
    }
    if (snapshot.duration >= 0) {
        // Result set time goes into both times, each of which starts from the added value if it
        // was still negative.
        addOrSet(anchorNode->duration, snapshot.duration);
        addOrSet(anchorNode->cpuTime, snapshot.duration);
    }
}

} // namespace correlation
