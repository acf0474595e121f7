#pragma once

#include <agent/config/structured/ConfigHandles.h>

#include <cstdint>
#include <string>
#include <vector>

namespace agent::config::structured {

class ConfigHive;

/// A path into one tree of a hive. It keeps nothing alive: every read resolves the handle
/// anew, so it sees the tree of the latest update. Path arguments are relative to the
/// reference's path; "b" and "/b" below "a" both name a/b.
class ConfigNodeReference {
public:
    ConfigNodeReference(ConfigHive* hive, ConfigNodeHandle handle, std::string path)
        : m_hive(hive), m_handle(handle), m_path(std::move(path))
    {
    }

    ConfigHive* getHive() const noexcept { return m_hive; }
    ConfigNodeHandle getHandle() const noexcept { return m_handle; }
    const std::string& getPath() const noexcept { return m_path; }

    int getValueType() const;
    std::int64_t getNumber() const;
    bool getBool() const;
    std::string getString() const;
    std::int64_t getNumber(const std::string& path) const;
    bool getBool(const std::string& path) const;
    std::string getString(const std::string& path) const;
    /// Whether the joined path resolves; never throws for a missing path.
    bool exists(const std::string& path) const;
    ConfigNodeReference getChild(const std::string& path) const;
    /// One reference per child of the node at the joined path, in child-name order.
    std::vector<ConfigNodeReference> getChildren(const std::string& path) const;

    /// Joins base and relative with exactly one slash between them.
    static std::string joinPath(const std::string& base, const std::string& relative);

private:
    ConfigHive* m_hive;
    ConfigNodeHandle m_handle;
    std::string m_path;
};

} // namespace agent::config::structured
