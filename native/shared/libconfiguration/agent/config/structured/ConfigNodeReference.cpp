#include <agent/config/structured/ConfigNodeReference.h>

#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigPath.h>

namespace agent::config::structured {

std::string ConfigNodeReference::joinPath(const std::string& base, const std::string& relative)
{
    std::string joined = base;
    const bool baseEndsWithSlash = !base.empty() && base.back() == '/';
    if (relative.empty() || relative.front() != '/') {
        if (!baseEndsWithSlash) {
            joined += '/';
        }
        joined += relative;
    } else {
        joined.append(relative, baseEndsWithSlash ? 1 : 0, std::string::npos);
    }
    return joined;
}

int ConfigNodeReference::getValueType() const
{
    return m_hive->getValueTypeAt(m_handle, m_path);
}

std::int64_t ConfigNodeReference::getNumber() const
{
    return m_hive->getNumberAt(m_handle, m_path);
}

bool ConfigNodeReference::getBool() const
{
    return m_hive->getBoolAt(m_handle, m_path);
}

std::string ConfigNodeReference::getString() const
{
    return m_hive->getStringAt(m_handle, m_path);
}

std::int64_t ConfigNodeReference::getNumber(const std::string& path) const
{
    return m_hive->getNumberAt(m_handle, joinPath(m_path, path));
}

bool ConfigNodeReference::getBool(const std::string& path) const
{
    return m_hive->getBoolAt(m_handle, joinPath(m_path, path));
}

std::string ConfigNodeReference::getString(const std::string& path) const
{
    return m_hive->getStringAt(m_handle, joinPath(m_path, path));
}

bool ConfigNodeReference::exists(const std::string& path) const
{
    return m_hive->existsAt(m_handle, joinPath(m_path, path));
}

ConfigNodeReference ConfigNodeReference::getChild(const std::string& path) const
{
    return ConfigNodeReference(m_hive, m_handle, joinPath(m_path, path));
}

std::vector<ConfigNodeReference> ConfigNodeReference::getChildren(const std::string& path) const
{
    const std::string joined = joinPath(m_path, path);
    // One resolved tree for the count and all names, even if an update replaces it meanwhile.
    const ConfigNodePtr node =
        ConfigNode::find(m_hive->resolveNodeHandle(m_handle), ConfigPath(joined));
    std::vector<ConfigNodeReference> children;
    const std::size_t count = node->getChildCount();
    children.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        children.emplace_back(m_hive, m_handle, joinPath(joined, node->getChildName(i)));
    }
    return children;
}

} // namespace agent::config::structured
