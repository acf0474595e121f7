#pragma once

// The agent's semantic-tracing configuration: what the trace (util::sto::Trace) asks about
// channels and outputs. The settings come from the runtime configuration through the
// structured configuration hive 1: a provider copies them below "semanticTracing/", a listener
// builds from them a set of components (writers that send events to the server or append them
// to a Nettrace file, queues served by one dispatcher thread) and the channel directives that
// route channels, by wildcard patterns of their names, to those components.

#include <agent/config/structured/ConfigListener.h>
#include <agent/config/structured/ConfigNodeReference.h>
#include <agent/config/structured/ConfigProvider.h>

#include <util/sto/Configuration.h>
#include <util/sto/SemanticLogException.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace util::sto {
class Writer;
} // namespace util::sto

namespace util::sto::distribution {
class DispatcherThread;
class Node;
class WritingNode;
} // namespace util::sto::distribution

namespace agent::config::structured {
class ConfigHive;
class ConfigHub;
} // namespace agent::config::structured

namespace agent::communication {
class Dispatcher;
} // namespace agent::communication

namespace agent::configuration {

/// A named part of a config set; stopped when the set is replaced or shut down.
class Component {
public:
    explicit Component(std::string componentName) : name(std::move(componentName)) {}
    virtual ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    virtual void stop();

    std::string name;
};

/// A component that routes reach: a queue or a writer's node.
class NodeComponent : public Component {
public:
    NodeComponent(std::string componentName, std::shared_ptr<util::sto::distribution::Node> node)
        : Component(std::move(componentName)), node(std::move(node))
    {
    }
    /// Releases the node; routes that still hold it keep it alive.
    void stop() override;

    std::shared_ptr<util::sto::distribution::Node> node;
};

/// A writer and its writing node. The node shares the writer, so the writer lives as long as
/// any route can reach it, also after the component is gone.
class WriterNodeComponent final : public NodeComponent {
public:
    WriterNodeComponent(std::string componentName,
                        std::shared_ptr<util::sto::distribution::WritingNode> node,
                        std::shared_ptr<util::sto::Writer> writer);

    std::shared_ptr<util::sto::Writer> writer;
};

/// The dispatcher thread that the queues of a set share.
class DispatcherThreadComponent final : public Component {
public:
    DispatcherThreadComponent(std::string componentName,
                              std::shared_ptr<util::sto::distribution::DispatcherThread> thread);
    /// Stops the thread; its queues keep their entries.
    void stop() override;

    std::shared_ptr<util::sto::distribution::DispatcherThread> thread;
};

using ComponentPtr = std::shared_ptr<Component>;

/// Whether the name matches the pattern: "*" any run of characters (none included), "?"
/// exactly one, anything else itself; the whole name must be consumed. Greedy, without
/// recursion: at most (pattern length + 1) x (name length + 1) steps, whatever the pattern.
bool wildcardMatch(std::string_view pattern, std::string_view name) noexcept;

class SemanticTracingConfiguration final : public util::sto::Configuration {
public:
    /// The one dispatcher thread that the queues of a config set share; not a definable type.
    static constexpr const char* SYSTEM_DISPATCHER_THREAD = "__system_default_dispatcher_thread";

    struct ChannelDirective {
        std::vector<std::string> wildcardMatches;
        std::string targetIdentifier;
    };

    /// The components and directives built from one state of the settings.
    struct ConfigSet {
        std::vector<ChannelDirective> channelDirectives;
        std::map<std::string, ComponentPtr> components;

        /// The component of that name as T: SemanticLogException "no such component" when
        /// there is none, "invalid component type" when it is of another class.
        template <class T>
        T& getComponent(const std::string& name) const
        {
            const auto it = components.find(name);
            if (it == components.end()) {
                UTIL_THROW(util::sto::SemanticLogException("no such component"));
            }
            auto* component = dynamic_cast<T*>(it->second.get());
            if (component == nullptr) {
                UTIL_THROW(util::sto::SemanticLogException("invalid component type"));
            }
            return *component;
        }
    };

    /// Copies the settings from the runtime configuration into the hive.
    class MyConfigProvider final : public agent::config::structured::ConfigProvider {
    public:
        void provideConfig(agent::config::structured::ConfigMapper& mapper,
                           const agent::config::structured::ConfigNodeReference& source) override;
        std::string getConfigProviderName() override { return "SemanticTracingConfigProvider"; }
    };

    /// Builds and installs a config set whenever the settings change.
    class MyConfigListener final : public agent::config::structured::ConfigListener {
    public:
        class ConfigSetBuilder;

        explicit MyConfigListener(SemanticTracingConfiguration& configuration)
            : m_configuration(&configuration)
        {
        }
        void onConfigChanged(const agent::config::structured::ConfigNodeReference& config) override;
        std::string getConfigListenerName() override { return "SemanticTracingConfigListener"; }

        /// CRC-32 of the settings of the current set; 0 while none is installed.
        std::uint32_t getLastChecksum() const noexcept { return lastChecksum.load(); }

    private:
        SemanticTracingConfiguration* m_configuration;
        std::atomic<std::uint32_t> lastChecksum{0};
    };

    /// The hub and the dispatcher may be null (no configuration record, no server protocol);
    /// both must outlive the configuration. The settings come from the hub's hive 1.
    SemanticTracingConfiguration(util::Log* log, agent::config::structured::ConfigHub* hub,
                                 communication::Dispatcher* dispatcher);
    /// Leaves the hive when shutdown did not.
    ~SemanticTracingConfiguration() override;

    SemanticTracingConfiguration(const SemanticTracingConfiguration&) = delete;
    SemanticTracingConfiguration& operator=(const SemanticTracingConfiguration&) = delete;

    /// The directory of the Nettrace file and the file's base name (".nettrace" is added).
    void initialize(std::string directory, std::string baseName);

    /// Registers provider and listener with the hive; the first set is built at the hive's
    /// next update.
    void registerCallback(util::sto::ConfigurationCallback* callback) override;
    /// Leaves the hive, stops the current set's components and clears every channel.
    void shutdown() override;
    /// Both time-stamp flags on.
    void configureClock(util::sto::behavior::EventBehavior& behavior) override;
    /// Routes a util::sto::Channel to the components of every directive whose patterns match
    /// its name (through one multi-target node), or clears its target. Other behaviours are
    /// left alone.
    void resolveChannel(const std::string& channel,
                        util::sto::behavior::EventBehavior& behavior) override;

    /// The current set, or null while semantic tracing is off.
    std::shared_ptr<const ConfigSet> getConfigSet() const;
    /// The Nettrace file of this configuration: directory, "/", base name, ".nettrace".
    std::string getNetTracePath() const;
    std::uint32_t getLastChecksum() const noexcept;
    communication::Dispatcher* getDispatcher() const noexcept { return m_dispatcher; }
    /// Whether provider and listener are registered with the hive.
    bool isRegistered() const noexcept { return m_registered; }

private:
    /// Stops the current set's components, makes the set current (null: none) and re-routes
    /// every channel, under the trace's mutex.
    void install(std::shared_ptr<ConfigSet> set);
    void unregisterFromHive() noexcept;
    template <class F>
    void underTraceMutex(F&& body);

    util::Log* m_log;
    agent::config::structured::ConfigHive* m_hive;
    communication::Dispatcher* m_dispatcher;
    std::string m_directory;
    std::string m_baseName;
    std::unique_ptr<MyConfigProvider> m_provider;
    std::unique_ptr<MyConfigListener> m_listener;
    std::atomic<util::sto::ConfigurationCallback*> m_callback{nullptr};
    // Held while there is no trace to lend its mutex (tests of the configuration alone).
    std::recursive_mutex m_ownMutex;
    // Guarded by the trace's mutex.
    std::shared_ptr<ConfigSet> m_configSet;
    bool m_shutDown = false;
    bool m_registered = false;
};

} // namespace agent::configuration
