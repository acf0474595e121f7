#include <agent/config/structured/ConfigHive.h>

#include <agent/config/ConfigException.h>
#include <agent/config/structured/ConfigListener.h>
#include <agent/config/structured/ConfigNodeReference.h>
#include <agent/config/structured/ConfigPath.h>
#include <agent/config/structured/ConfigProvider.h>
#include <agent/config/structured/detail/ContainerNode.h>
#include <agent/config/structured/detail/JsonNode.h>
#include <agent/config/structured/detail/ValueNode.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace agent::config::structured {

namespace {

using Guard = std::lock_guard<util::MutexWithPool>;

template <typename T>
bool readNode(const ConfigNodePtr& node, T& out)
{
    if (node == nullptr) {
        return false;
    }
    if constexpr (std::is_same_v<T, std::int64_t>) {
        out = node->getValueNumber();
    } else if constexpr (std::is_same_v<T, bool>) {
        out = node->getValueBool();
    } else {
        out = node->getValueString();
    }
    return true;
}

/// Runs one callee; a failure is logged under its name and goes no further.
template <typename Call, typename Name>
void contained(util::Log* log, const char* role, Call&& call, Name&& name) noexcept
{
    try {
        call();
    } catch (const std::exception& e) {
        try {
            if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                util::Log::logPrintf(log, util::Log::LEVEL_INFO, "Config %s '%s' signaled: %s",
                                     role, name().c_str(), e.what());
            }
        } catch (...) {
        }
    } catch (...) {
        try {
            if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
                util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                                     "Config %s '%s' threw unknown exception", role,
                                     name().c_str());
            }
        } catch (...) {
        }
    }
}

template <typename T>
bool removeFirst(std::vector<T*>& entries, T* entry)
{
    const auto it = std::find(entries.begin(), entries.end(), entry);
    if (it == entries.end()) {
        return false;
    }
    entries.erase(it);
    return true;
}

} // namespace

bool ConfigHive::CompoundConfigAccessor::tryGetNumber(const std::string& path, std::int64_t& out)
{
    return std::any_of(m_accessors.begin(), m_accessors.end(),
                       [&](ConfigAccessor* accessor) { return accessor->tryGetNumber(path, out); });
}

bool ConfigHive::CompoundConfigAccessor::tryGetBool(const std::string& path, bool& out)
{
    return std::any_of(m_accessors.begin(), m_accessors.end(),
                       [&](ConfigAccessor* accessor) { return accessor->tryGetBool(path, out); });
}

bool ConfigHive::CompoundConfigAccessor::tryGetString(const std::string& path, std::string& out)
{
    return std::any_of(m_accessors.begin(), m_accessors.end(),
                       [&](ConfigAccessor* accessor) { return accessor->tryGetString(path, out); });
}

ConfigHive::ConfigHive(util::Log* log) : m_log(log)
{
    m_accessor.add(this);
}

ConfigHive::~ConfigHive() = default;

void ConfigHive::update(const std::string& json)
{
    Guard guard(m_mutex);
    ConfigNodePtr source = detail::JsonNode::fromText(json);
    const bool usable = source->isContainer();
    m_currentSource.exchange(std::move(source)); // the previous source goes here
    if (!usable && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_INFO, "ConfigHive: JSON %s",
                             json.empty() ? "config empty" : "parse error!");
    }

    mapCurrentSource();
    // A copy: a callee may register or unregister (itself, typically) on this thread while the
    // loop runs, which would invalidate iterators over the member.
    tell(std::vector<ConfigListener*>(m_listeners));
}

void ConfigHive::catchUp(ConfigListener* listener)
{
    UTIL_ASSERT_MSG(listener != nullptr, "listener is NULL");
    Guard guard(m_mutex);
    if (m_currentSource.get() == nullptr ||
        std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
        return;
    }
    mapCurrentSource();
    tell({listener});
}

void ConfigHive::mapCurrentSource()
{
    m_newConfig = std::make_shared<detail::ContainerNode>();
    const ConfigNodeReference sourceRoot(this, CONFIG_NODE_CURRENT_SOURCE, std::string());
    // A copy, as for the listeners.
    const std::vector<ConfigProvider*> providers = m_providers;
    for (ConfigProvider* provider : providers) {
        contained(
            m_log, "Provider", [&] { provider->provideConfig(*this, sourceRoot); },
            [&] { return provider->getConfigProviderName(); });
    }
    m_currentConfig.exchange(std::exchange(m_newConfig, nullptr));
}

void ConfigHive::tell(const std::vector<ConfigListener*>& listeners)
{
    const ConfigNodeReference configRoot(this, CONFIG_NODE_CURRENT_CONFIG, std::string());
    for (ConfigListener* listener : listeners) {
        contained(
            m_log, "Listener", [&] { listener->onConfigChanged(configRoot); },
            [&] { return listener->getConfigListenerName(); });
    }
}

void ConfigHive::registerProvider(ConfigProvider* provider)
{
    UTIL_ASSERT_MSG(provider != nullptr, "provider is NULL");
    Guard guard(m_mutex);
    m_providers.push_back(provider);
}

void ConfigHive::registerListener(ConfigListener* listener)
{
    UTIL_ASSERT_MSG(listener != nullptr, "listener is NULL");
    Guard guard(m_mutex);
    m_listeners.push_back(listener);
}

bool ConfigHive::unregisterProvider(ConfigProvider* provider)
{
    UTIL_ASSERT_MSG(provider != nullptr, "provider is NULL");
    Guard guard(m_mutex);
    return removeFirst(m_providers, provider);
}

bool ConfigHive::unregisterListener(ConfigListener* listener)
{
    UTIL_ASSERT_MSG(listener != nullptr, "listener is NULL");
    Guard guard(m_mutex);
    return removeFirst(m_listeners, listener);
}

void ConfigHive::addAccessor(ConfigAccessor* accessor)
{
    UTIL_ASSERT_MSG(accessor != nullptr, "accessor is NULL");
    Guard guard(m_mutex);
    m_accessor.add(accessor);
}

ConfigNodePtr ConfigHive::resolveNodeHandle(ConfigNodeHandle handle) const
{
    switch (handle) {
    case CONFIG_NODE_CURRENT_CONFIG: {
        ConfigNodePtr currentConfig = m_currentConfig.get();
        UTIL_ASSERT_MSG(currentConfig != nullptr, "No current config available");
        return currentConfig;
    }
    case CONFIG_NODE_CURRENT_SOURCE: {
        ConfigNodePtr currentSource = m_currentSource.get();
        UTIL_ASSERT_MSG(currentSource != nullptr, "Not in mapping phase");
        return currentSource;
    }
    }
    AGENT_CONFIG_THROW("invalid node handle");
}

ConfigNodePtr ConfigHive::findAt(ConfigNodeHandle handle, const std::string& path) const
{
    return ConfigNode::find(resolveNodeHandle(handle), ConfigPath(path));
}

int ConfigHive::getValueTypeAt(ConfigNodeHandle handle, const std::string& path) const
{
    return findAt(handle, path)->getValueType();
}

std::int64_t ConfigHive::getNumberAt(ConfigNodeHandle handle, const std::string& path) const
{
    return findAt(handle, path)->getValueNumber();
}

bool ConfigHive::getBoolAt(ConfigNodeHandle handle, const std::string& path) const
{
    return findAt(handle, path)->getValueBool();
}

std::string ConfigHive::getStringAt(ConfigNodeHandle handle, const std::string& path) const
{
    return findAt(handle, path)->getValueString();
}

std::size_t ConfigHive::getChildCountAt(ConfigNodeHandle handle, const std::string& path) const
{
    return findAt(handle, path)->getChildCount();
}

std::string ConfigHive::getChildNameAt(ConfigNodeHandle handle, const std::string& path,
                                       std::size_t index) const
{
    return findAt(handle, path)->getChildName(index);
}

bool ConfigHive::existsAt(ConfigNodeHandle handle, const std::string& path) const
{
    return ConfigNode::tryFind(resolveNodeHandle(handle), ConfigPath(path)) != nullptr;
}

void ConfigHive::placeInNewConfig(const ConfigPath& path, ConfigNodePtr node)
{
    const ConfigNodePtr& newConfig = m_newConfig;
    UTIL_ASSERT_MSG(newConfig != nullptr, "Not in mapping phase");
    const ConfigNodePtr parent = ConfigNode::ensureContainers(newConfig, path.getParent());
    ConfigNode::insert(parent, path.getLastSegment(), std::move(node));
}

void ConfigHive::setRaw(const std::string& path, ConfigNodePtr node)
{
    Guard guard(m_mutex);
    placeInNewConfig(ConfigPath(path), std::move(node));
}

void ConfigHive::setComplex(const std::string& path, const ConfigNodeReference& reference)
{
    Guard guard(m_mutex);
    if (reference.getHive() != this) {
        AGENT_CONFIG_THROW("owner mismatch");
    }
    ConfigNodePtr node =
        ConfigNode::find(resolveNodeHandle(reference.getHandle()), ConfigPath(reference.getPath()));
    placeInNewConfig(ConfigPath(path), std::move(node));
}

template <typename T>
T ConfigHive::mapWithDefault(const std::string& path, const std::string& accessorPath, T value)
{
    Guard guard(m_mutex);
    const ConfigNodePtr& newConfig = m_newConfig;
    UTIL_ASSERT_MSG(newConfig != nullptr, "Not in mapping phase");
    if constexpr (std::is_same_v<T, std::int64_t>) {
        m_accessor.tryGetNumber(accessorPath, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        m_accessor.tryGetBool(accessorPath, value);
    } else {
        m_accessor.tryGetString(accessorPath, value);
    }
    placeInNewConfig(ConfigPath(path), std::make_shared<detail::ValueNode>(value));
    return value;
}

std::int64_t ConfigHive::mapNumberWithDefault(const std::string& path,
                                              const std::string& accessorPath,
                                              std::int64_t defaultValue)
{
    return mapWithDefault(path, accessorPath, defaultValue);
}

bool ConfigHive::mapBoolWithDefault(const std::string& path, const std::string& accessorPath,
                                    bool defaultValue)
{
    return mapWithDefault(path, accessorPath, defaultValue);
}

std::string ConfigHive::mapStringWithDefault(const std::string& path,
                                             const std::string& accessorPath,
                                             const std::string& defaultValue)
{
    return mapWithDefault(path, accessorPath, defaultValue);
}

ConfigNodePtr ConfigHive::findInSource(const std::string& path) const
{
    return ConfigNode::tryFind(m_currentSource.get(), ConfigPath(path));
}

bool ConfigHive::tryGetNumber(const std::string& path, std::int64_t& out)
{
    return readNode(findInSource(path), out);
}

bool ConfigHive::tryGetBool(const std::string& path, bool& out)
{
    return readNode(findInSource(path), out);
}

bool ConfigHive::tryGetString(const std::string& path, std::string& out)
{
    return readNode(findInSource(path), out);
}

} // namespace agent::config::structured
