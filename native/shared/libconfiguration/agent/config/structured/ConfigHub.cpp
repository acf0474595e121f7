#include <agent/config/structured/ConfigHub.h>

#include <agent/config/ConfigException.h>

namespace agent::config::structured {

ConfigHive& ConfigHub::resolveHive(ConfigHiveHandle handle)
{
    switch (handle) {
    case CONFIG_HIVE_1:
        return m_hive1;
    case CONFIG_HIVE_2:
        return m_hive2;
    }
    AGENT_CONFIG_THROW("invalid config handle");
}

} // namespace agent::config::structured
