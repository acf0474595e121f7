#pragma once

// The steps that move what a dropped node carried into the node it was folded into: its
// autosensor samples, its exception, its remote call, its rows and its span attributes.

#include <cstdint>

namespace correlation {

class AttributeKeySet;
class Correlation;
class Node;
class SubPath;

/// The span-attribute keys node aggregation adds up or tells calls apart by, for the
/// correlation's agent type (built once per type).
const AttributeKeySet& aggregationAttributeKeys(const Correlation& correlation);

/// The node's autosensor samples go to the aggregated node: merged into its autosensor
/// attachment (the node's then emptied), or the node's attachment moves over. Then the node's
/// exception moves over too (moveExceptionAttachment).
void updateAutosensorAttachment(Correlation& correlation, SubPath& subPath, Node& aggregated,
                                Node& node);
/// When the node exited by exception and the aggregated node has no exception attachment, the
/// node's one moves over (serial number 0). Null nodes do nothing.
void moveExceptionAttachment(Correlation& correlation, SubPath& subPath, Node* aggregated,
                             Node* node);
/// The aggregated node takes a second reference to the node's remote-call client attachment
/// when it has none and its table has room; the table entry bypasses the add checks.
void moveRemoteCallClientAttachment(Correlation& correlation, SubPath& subPath, Node& aggregated,
                                    Node& node);
/// The node's rows returned are added to the aggregated node's SQL attachment (a negative
/// count there is replaced). Nothing for null or equal nodes, or without SQL attachments.
void mergeRowCounts(Node* aggregated, Node* node);
/// With span-attribute aggregation on: the aggregated node's numeric key values of the scope
/// `kind` (or of all scopes) grow by the node's.
void mergeAggregationSpanAttributes(const Correlation& correlation, std::int32_t kind,
                                    Node* aggregated, Node* node);
/// Unless DynamoDB span attributes are respected: the aggregation keys leave the node's span
/// attributes (once), since they name one call of many.
void removeAggregationSpanAttributes(const Correlation& correlation, Node* aggregated);

} // namespace correlation
