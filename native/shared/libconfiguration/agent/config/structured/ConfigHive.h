#pragma once

#include <agent/config/structured/ConfigAccessor.h>
#include <agent/config/structured/ConfigHandles.h>
#include <agent/config/structured/ConfigMapper.h>
#include <agent/config/structured/ConfigNode.h>

#include <util/AprInitializer.h>
#include <util/MutexWithPool.h>
#include <util/detail/SpinLockSynchronizedVariable.h>

#include <memory>
#include <string>
#include <vector>

namespace util {
class Log;
}

namespace agent::config::structured {

class ConfigListener;
class ConfigPath;
class ConfigProvider;

/// Turns the configuration JSON into a mapped tree and tells the interested components.
/// On every update the text becomes the current source, every provider maps what it needs
/// into a new tree (failures contained per provider), the new tree becomes the current
/// configuration, and every listener is told (failures contained per listener).
///
/// One nested mutex serialises updates, mapping calls, registrations and accessor additions;
/// callbacks run with it held on the updating thread. Readers take no lock: the current
/// source and configuration are swapped atomically and published trees never change.
class ConfigHive final : public ConfigMapper, public ConfigAccessor {
public:
    /// Asks its accessors in order; the first that finds the path answers.
    class CompoundConfigAccessor final : public ConfigAccessor {
    public:
        void add(ConfigAccessor* accessor) { m_accessors.push_back(accessor); }

        bool tryGetNumber(const std::string& path, std::int64_t& out) override;
        bool tryGetBool(const std::string& path, bool& out) override;
        bool tryGetString(const std::string& path, std::string& out) override;

    private:
        std::vector<ConfigAccessor*> m_accessors;
    };

    /// log may be null.
    explicit ConfigHive(util::Log* log);
    ~ConfigHive() override;
    ConfigHive(const ConfigHive&) = delete;
    ConfigHive& operator=(const ConfigHive&) = delete;

    /// Makes the text the new source and runs the providers and listeners. A text that does
    /// not parse still makes an update (the source is JSON null); it never throws for the
    /// text or a callee.
    void update(const std::string& json);

    // Not owned; a pointer registered twice is called twice. Null throws
    // util::AssertionErrorException.
    void registerProvider(ConfigProvider* provider);
    void registerListener(ConfigListener* listener);
    /// For a listener registered after the last update (with its provider, when it has one):
    /// maps the current source again with every provider, so that the tree holds the
    /// newcomer's part, and tells only this listener. The others are not told again: their
    /// part of the tree is the same. Nothing before the first update, nor for a listener that
    /// is not registered. Null throws util::AssertionErrorException; never throws for a callee.
    void catchUp(ConfigListener* listener);
    /// Removes the first entry equal to the pointer; false when there is none.
    bool unregisterProvider(ConfigProvider* provider);
    bool unregisterListener(ConfigListener* listener);
    /// Asked after the hive's own source by the mapping calls; not owned, never removed.
    void addAccessor(ConfigAccessor* accessor);

    /// The current configuration (handle 1) or source (handle 2); an assertion exception
    /// before the first update, ConfigException "invalid node handle" for other handles.
    ConfigNodePtr resolveNodeHandle(ConfigNodeHandle handle) const;

    // Reads of the node at the path below a handle's tree; a missing path throws
    // ConfigException "Config path not found: <path>".
    int getValueTypeAt(ConfigNodeHandle handle, const std::string& path) const;
    std::int64_t getNumberAt(ConfigNodeHandle handle, const std::string& path) const;
    bool getBoolAt(ConfigNodeHandle handle, const std::string& path) const;
    std::string getStringAt(ConfigNodeHandle handle, const std::string& path) const;
    std::size_t getChildCountAt(ConfigNodeHandle handle, const std::string& path) const;
    std::string getChildNameAt(ConfigNodeHandle handle, const std::string& path,
                               std::size_t index) const;
    bool existsAt(ConfigNodeHandle handle, const std::string& path) const;

    // ConfigMapper: only while an update runs the providers; otherwise an assertion exception
    // "Not in mapping phase".
    void setRaw(const std::string& path, ConfigNodePtr node) override;
    void setComplex(const std::string& path, const ConfigNodeReference& reference) override;
    std::int64_t mapNumberWithDefault(const std::string& path, const std::string& accessorPath,
                                      std::int64_t defaultValue) override;
    bool mapBoolWithDefault(const std::string& path, const std::string& accessorPath,
                            bool defaultValue) override;
    std::string mapStringWithDefault(const std::string& path, const std::string& accessorPath,
                                     const std::string& defaultValue) override;

    // ConfigAccessor: lookups in the current source, without the mutex.
    bool tryGetNumber(const std::string& path, std::int64_t& out) override;
    bool tryGetBool(const std::string& path, bool& out) override;
    bool tryGetString(const std::string& path, std::string& out) override;

private:
    /// Runs every provider over the current source into a new tree and makes it the current
    /// configuration. The mutex is held.
    void mapCurrentSource();
    /// Tells the listeners of the current configuration. The mutex is held.
    void tell(const std::vector<ConfigListener*>& listeners);
    ConfigNodePtr findAt(ConfigNodeHandle handle, const std::string& path) const;
    ConfigNodePtr findInSource(const std::string& path) const;
    void placeInNewConfig(const ConfigPath& path, ConfigNodePtr node);
    template <typename T>
    T mapWithDefault(const std::string& path, const std::string& accessorPath, T value);

    util::Log* m_log;
    std::vector<ConfigListener*> m_listeners;
    std::vector<ConfigProvider*> m_providers;
    // Replaced under the mutex, read by anyone: a reader copies the pointer under a spin word,
    // so that it never races with the update dropping the previous tree.
    util::detail::SpinLockSynchronizedVariable<ConfigNodePtr> m_currentSource{nullptr};
    ConfigNodePtr m_newConfig;
    util::detail::SpinLockSynchronizedVariable<ConfigNodePtr> m_currentConfig{nullptr};
    util::AprInitializer m_apr;
    mutable util::MutexWithPool m_mutex;
    CompoundConfigAccessor m_accessor;
};

} // namespace agent::config::structured
