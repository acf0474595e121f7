/*
 * Registers the boolean switch, on by default, and returns the value it holds.
 */
#include <correlation/aggregation/NodeAggregationSwitch.h>

#include <util/RuntimeConfig.h>

namespace correlation {

bool isNodeAggregationEnabled(util::RuntimeConfig& config)
{
    return config.registerBoolean("debugEnableAggregationNative", true).get();
}

} // namespace correlation
