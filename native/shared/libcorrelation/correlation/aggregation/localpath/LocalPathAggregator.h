#pragma once

#include <correlation/subpath/HashCombine.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <utility>

namespace correlation {

class Correlation;
class Node;
class SubPath;
struct LocalPathInfo;

/// One local path that others were folded into: its key, the path and its single node, and
/// how many local paths it stands for.
class LocalPathAggregate {
public:
    enum Hint : std::int32_t { NONE = 0, DYNAMO_DB = 1 };

    /// A zero key, a null path or a null node fails an assertion.
    LocalPathAggregate(::correlation::hash::Type key, SubPath* path, Node* aggregatedNode,
                       Hint pathHint);

    ::correlation::hash::Type hash;
    SubPath* localPath;
    Node* node;
    std::int32_t count = 1;
    Hint hint;
};

/// Folds finished local paths of a single node into one: local paths started from the same
/// node of the same main path whose nodes have the same content become one path, whose node
/// counts the executions, exceptions and durations of all. Filled during one local-path pass
/// of the sending thread, emptied at the start of the next; not locked.
class LocalPathAggregator {
public:
    /// Takes the local path into an aggregate (a new one, whose path becomes the anchor, or an
    /// existing one, into which it is merged and which drops it); false when the node gives
    /// no key or the node is the aggregate's own.
    bool aggregate(Correlation& correlation, const LocalPathInfo& localPathInfo,
                   SubPath* localPath, Node* node);
    /// Empties the map at the start of a pass.
    void clear() noexcept { m_aggregates.clear(); }
    std::size_t size() const noexcept { return m_aggregates.size(); }
    /// The aggregate of a key, or null.
    const LocalPathAggregate* find(hash::Type key) const noexcept;

    /// Moves the merged path's node into the anchor node: counts, times, rows or result set,
    /// start and end times, autosensor samples, exception and span attributes.
    static void mergeNodeContent(Correlation& correlation, SubPath* anchorPath, Node* anchorNode,
                                 const LocalPathAggregate& aggregate);
    /// With "debugLogLocalPathAggregationNative": one debug line per aggregate of more than one
    /// local path.
    void logAggregates(Correlation& correlation) const;

    /// The content part of a database node's key and its hint; (0, NONE) when the node has no
    /// connection pool or the path's feature control forbids it.
    static std::pair<hash::Type, LocalPathAggregate::Hint>
    computeDbKey(Correlation& correlation, const SubPath& localPath, Node& node);

private:
    bool tryAggregate(Correlation& correlation, const LocalPathAggregate& aggregate);

    boost::unordered_flat_map<hash::Type, LocalPathAggregate> m_aggregates;
};

/// The result-set rows of the node go to the anchor node's result set and SQL attachment, and
/// their duration to its times. Nothing for null or equal nodes or without SQL attachment on
/// the anchor.
void mergeResultSetAggregation(Node* anchorNode, Node* node);

} // namespace correlation
