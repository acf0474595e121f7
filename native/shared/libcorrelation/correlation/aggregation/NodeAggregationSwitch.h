#pragma once

namespace util {
class RuntimeConfig;
}

namespace correlation {

/// The switch "debugEnableAggregationNative" (default true): whether the nodes of a path are
/// aggregated. The agent reads it once into `CorrelationStartupConfig::nodeAggregation` and
/// registers its aggregation rules only while it is on.
bool isNodeAggregationEnabled(util::RuntimeConfig& config);

} // namespace correlation
