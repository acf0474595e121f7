#pragma once

#include <agent/config/structured/ConfigHandles.h>
#include <agent/config/structured/ConfigHive.h>

namespace agent::config::structured {

/// The two configuration hives of the agent; the server's structured configuration goes to
/// hive 1.
class ConfigHub {
public:
    explicit ConfigHub(util::Log* log) : m_hive1(log), m_hive2(log) {}

    /// Throws ConfigException "invalid config handle" for a handle other than 1 and 2.
    ConfigHive& resolveHive(ConfigHiveHandle handle);

private:
    ConfigHive m_hive1;
    ConfigHive m_hive2;
};

} // namespace agent::config::structured
