#pragma once

namespace agent::config::structured {

/// Which tree of a hive a reference reads.
enum ConfigNodeHandle : int {
    /// The mapped configuration of the last update.
    CONFIG_NODE_CURRENT_CONFIG = 1,
    /// The JSON source of the last update.
    CONFIG_NODE_CURRENT_SOURCE = 2,
};

/// Which hive of the hub.
enum ConfigHiveHandle : int {
    CONFIG_HIVE_1 = 1,
    CONFIG_HIVE_2 = 2,
};

} // namespace agent::config::structured
