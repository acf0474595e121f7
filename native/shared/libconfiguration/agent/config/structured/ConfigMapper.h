#pragma once

#include <agent/config/structured/ConfigNode.h>

#include <cstdint>
#include <string>

namespace agent::config::structured {

class ConfigNodeReference;

/// The writing side of a hive, offered to providers while an update runs.
class ConfigMapper {
public:
    virtual ~ConfigMapper() = default;

    /// Places the node at the path of the new configuration; a path already set keeps its
    /// first node.
    virtual void setRaw(const std::string& path, ConfigNodePtr node) = 0;
    /// Places the subtree the reference names (shared, not copied).
    virtual void setComplex(const std::string& path, const ConfigNodeReference& reference) = 0;
    /// Stores the value found under accessorPath (in the source, then the added accessors),
    /// or the default, at path and returns it.
    virtual std::int64_t mapNumberWithDefault(const std::string& path,
                                              const std::string& accessorPath,
                                              std::int64_t defaultValue) = 0;
    virtual bool mapBoolWithDefault(const std::string& path, const std::string& accessorPath,
                                    bool defaultValue) = 0;
    virtual std::string mapStringWithDefault(const std::string& path,
                                             const std::string& accessorPath,
                                             const std::string& defaultValue) = 0;
};

} // namespace agent::config::structured
