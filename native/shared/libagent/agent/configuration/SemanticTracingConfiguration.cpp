#include <agent/configuration/SemanticTracingConfiguration.h>

#include <agent/config/structured/ConfigHive.h>
#include <agent/config/structured/ConfigHub.h>
#include <agent/config/structured/ConfigMapper.h>
#include <agent/config/structured/ConfigNode.h>
#include <agent/config/structured/ConfigPath.h>
#include <agent/configuration/SemanticTracingMessageWriter.h>

#include <util/AprException.h>
#include <util/Log.h>
#include <util/Path.h>
#include <util/file/File.h>
#include <util/sto/Channel.h>
#include <util/sto/ConfigurationCallback.h>
#include <util/sto/Writer.h>
#include <util/sto/behavior/EventBehavior.h>
#include <util/sto/distribution/DispatcherNode.h>
#include <util/sto/distribution/DispatcherThread.h>
#include <util/sto/distribution/MultiTargetNode.h>
#include <util/sto/distribution/WritingNode.h>
#include <util/sto/serialization/FileTarget.h>
#include <util/sto/serialization/NetTraceWriter.h>

#include <boost/crc.hpp>

#include <apr_errno.h>
#include <apr_file_info.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

namespace agent::configuration {

namespace {

namespace structured = agent::config::structured;

constexpr const char* ENABLED_KEY = "semanticTracing/enabled";
constexpr const char* SETTINGS_ROOT = "semanticTracing";
constexpr const char* CHANNEL_DIRECTIVES_KEY = "semanticTracing/config/channelDirectives";
constexpr const char* COMPONENT_DEFINITIONS_KEY = "semanticTracing/config/componentDefinitions/";
constexpr const char* SOURCE_ROOT = "semanticTracingConfiguration";

/// Appends every leaf below the node as "path=value\n", in the tree's child order.
void renderLeaves(const structured::ConfigNodePtr& node, const std::string& path,
                  std::string& out)
{
    if (node->isContainer()) {
        const std::size_t count = node->getChildCount();
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = node->getChildName(i);
            renderLeaves(node->getChild(name), path + '/' + name, out);
        }
        return;
    }
    out += path;
    out += '=';
    switch (node->getValueType()) {
    case structured::VALUE_NUMBER:
        out += std::to_string(node->getValueNumber());
        break;
    case structured::VALUE_BOOLEAN:
        out += node->getValueBool() ? '1' : '0';
        break;
    case structured::VALUE_NULL:
        out += "null";
        break;
    default:
        out += node->getValueString();
        break;
    }
    out += '\n';
}

/// The standard CRC-32 of the settings subtree (0 when there is none).
std::uint32_t settingsChecksum(const structured::ConfigNodeReference& config)
{
    const structured::ConfigNodePtr root =
        structured::ConfigNode::tryFind(config.getHive()->resolveNodeHandle(config.getHandle()),
                                        structured::ConfigPath(structured::ConfigNodeReference::joinPath(
                                            config.getPath(), SETTINGS_ROOT)));
    if (root == nullptr) {
        return 0;
    }
    std::string text;
    renderLeaves(root, SETTINGS_ROOT, text);
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    return crc.checksum();
}

std::size_t limitOf(std::int64_t value)
{
    return value > 0 ? static_cast<std::size_t>(value) : 0;
}

/// The Nettrace directory as a directory of this user that nobody else can change (its
/// missing ancestors are created 0755): another user could otherwise plant the file name as a
/// link or a file of theirs.
void ensureNetTraceDirectory(const std::string& directory)
{
    std::string parent = directory;
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    const auto slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);
    if (!parent.empty() && !util::file::exists(parent)) {
        constexpr apr_fileperms_t permissions = APR_FPROT_UREAD | APR_FPROT_UWRITE |
                                                APR_FPROT_UEXECUTE | APR_FPROT_GREAD |
                                                APR_FPROT_GEXECUTE | APR_FPROT_WREAD |
                                                APR_FPROT_WEXECUTE;
        const int result =
            util::Path::makeDirectories(parent, permissions, nullptr, util::Path::noCallback, false);
        util::AprException::checkFileOperation(result, parent);
    }
    const int result = util::file::ensurePrivateDirectory(directory);
    if (result != 0) {
        UTIL_THROW(util::AprException(
            result, util::AprException::filePathText(directory) +
                        "is no directory of this user closed to group and others"));
    }
}

} // namespace

Component::~Component() = default;

void Component::stop() {}

void NodeComponent::stop()
{
    node.reset();
}

WriterNodeComponent::WriterNodeComponent(std::string componentName,
                                         std::shared_ptr<util::sto::distribution::WritingNode> node,
                                         std::shared_ptr<util::sto::Writer> writer)
    : NodeComponent(std::move(componentName), std::move(node)), writer(std::move(writer))
{
}

DispatcherThreadComponent::DispatcherThreadComponent(
    std::string componentName, std::shared_ptr<util::sto::distribution::DispatcherThread> thread)
    : Component(std::move(componentName)), thread(std::move(thread))
{
}

void DispatcherThreadComponent::stop()
{
    if (thread != nullptr) {
        thread->stop();
    }
}

bool wildcardMatch(std::string_view pattern, std::string_view name) noexcept
{
    // After a mismatch only the last star is revisited, one more name character each time:
    // an earlier star could never do better, since the later one can absorb whatever the
    // earlier one would have taken.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// --- provider ---

void SemanticTracingConfiguration::MyConfigProvider::provideConfig(
    structured::ConfigMapper& mapper, const structured::ConfigNodeReference& source)
{
    if (!source.exists(SOURCE_ROOT)) {
        mapper.mapBoolWithDefault(ENABLED_KEY, "booleanMap/debugEnableSemanticTracingNative",
                                  false);
        return;
    }
    mapper.mapBoolWithDefault(ENABLED_KEY, "booleanMap/debugEnableSemanticTracingNative", false);
    mapper.mapBoolWithDefault("semanticTracing/config/enableMonoTime",
                              "semanticTracingConfiguration/enableMonoTime", false);
    mapper.mapBoolWithDefault("semanticTracing/config/enableLocalTime",
                              "semanticTracingConfiguration/enableLocalTime", false);
    mapper.mapBoolWithDefault("semanticTracing/config/enableClusterTime",
                              "semanticTracingConfiguration/enableClusterTime", false);
    mapper.setComplex(CHANNEL_DIRECTIVES_KEY,
                      source.getChild("semanticTracingConfiguration/channelDirectives"));

    const std::string definitions = "semanticTracingConfiguration/componentDefinitions";
    if (!source.exists(definitions)) {
        return;
    }
    for (const structured::ConfigNodeReference& definition : source.getChildren(definitions)) {
        const std::string identifier = definition.getString("identifier");
        const std::string type = definition.getString("type");
        const std::string prefix = COMPONENT_DEFINITIONS_KEY + identifier;
        const std::string& from = definition.getPath();
        mapper.mapStringWithDefault(prefix + "/type", from + "/type", "");
        if (type == "NetTraceWriter") {
            mapper.mapNumberWithDefault(prefix + "/itemLimit", from + "/itemLimit", 0);
            mapper.mapNumberWithDefault(prefix + "/sizeLimit", from + "/sizeLimit", 0);
        } else if (type == "Queue") {
            mapper.mapStringWithDefault(prefix + "/target", from + "/target", "");
            mapper.mapNumberWithDefault(prefix + "/itemLimit", from + "/itemLimit", 0);
            mapper.mapNumberWithDefault(prefix + "/sizeLimit", from + "/sizeLimit", 0);
        }
    }
}

// --- builder ---

/// Builds one config set from the hive's new tree. Components are made on demand, from the
/// directives: what no directive reaches is never created.
class SemanticTracingConfiguration::MyConfigListener::ConfigSetBuilder {
public:
    ConfigSetBuilder(const SemanticTracingConfiguration& configuration, ConfigSet& set,
                     structured::ConfigNodeReference tree)
        : m_configuration(configuration), m_set(set), m_tree(std::move(tree))
    {
    }

    structured::ConfigNodeReference getComponentConfigNode(const std::string& name) const
    {
        if (name.empty()) {
            UTIL_THROW(util::sto::SemanticLogException("no such component: " + name));
        }
        return m_tree.getChild(COMPONENT_DEFINITIONS_KEY + name);
    }

    ComponentPtr createComponent(const std::string& name)
    {
        if (name == SYSTEM_DISPATCHER_THREAD) {
            return std::make_shared<DispatcherThreadComponent>(
                name,
                std::make_shared<util::sto::distribution::DispatcherThread>(m_configuration.m_log,
                                                                            true));
        }
        const structured::ConfigNodeReference definition = getComponentConfigNode(name);
        const std::string type = definition.getString("type");
        if (type == "MessageWriter") {
            if (m_configuration.m_dispatcher == nullptr) {
                UTIL_THROW(util::sto::SemanticLogException(
                    "cannot create MessageWriter: Dispatcher not available"));
            }
            auto writer =
                std::make_shared<SemanticTracingMessageWriter>(*m_configuration.m_dispatcher);
            auto node = std::make_shared<util::sto::distribution::WritingNode>(writer);
            return std::make_shared<WriterNodeComponent>(name, std::move(node), std::move(writer));
        }
        if (type == "NetTraceWriter") {
            return createNetTraceWriter(name, definition);
        }
        if (type == "Queue") {
            NodeComponent& target = getOrCreateComponent(definition.getString("target"));
            if (m_set.components.find(SYSTEM_DISPATCHER_THREAD) == m_set.components.end()) {
                m_set.components.emplace(SYSTEM_DISPATCHER_THREAD,
                                         createComponent(SYSTEM_DISPATCHER_THREAD));
            }
            auto& thread =
                m_set.getComponent<DispatcherThreadComponent>(SYSTEM_DISPATCHER_THREAD);
            const std::size_t sizeLimit = limitOf(definition.getNumber("sizeLimit"));
            const std::size_t itemLimit = limitOf(definition.getNumber("itemLimit"));
            return std::make_shared<NodeComponent>(
                name, std::make_shared<util::sto::distribution::DispatcherNode>(
                          thread.thread, target.node, itemLimit, sizeLimit));
        }
        UTIL_THROW(util::sto::SemanticLogException("invalid component definition: " + name));
    }

    NodeComponent& getOrCreateComponent(const std::string& name)
    {
        if (m_set.components.find(name) == m_set.components.end()) {
            // A queue whose targets lead back to itself would be created without end.
            if (!m_visiting.insert(name).second) {
                UTIL_THROW(util::sto::SemanticLogException("queue cycle through component: " +
                                                           name));
            }
            ComponentPtr component = createComponent(name);
            m_visiting.erase(name);
            m_set.components.emplace(name, std::move(component));
        }
        return m_set.getComponent<NodeComponent>(name);
    }

    void buildChannelDirectives()
    {
        for (const structured::ConfigNodeReference& element :
             m_tree.getChildren(CHANNEL_DIRECTIVES_KEY)) {
            ChannelDirective directive;
            directive.targetIdentifier = element.getString("targetIdentifier");
            for (const structured::ConfigNodeReference& match :
                 element.getChildren("channelMatches")) {
                directive.wildcardMatches.push_back(match.getString("wildcardMatch"));
            }
            getOrCreateComponent(directive.targetIdentifier);
            m_set.channelDirectives.push_back(std::move(directive));
        }
    }

private:
    ComponentPtr createNetTraceWriter(const std::string& name,
                                      const structured::ConfigNodeReference& definition)
    {
        // Every Nettrace component of a set writes the one file: they share its writer, which
        // a second writer on the same file would corrupt.
        if (m_netTrace == nullptr) {
            ensureNetTraceDirectory(m_configuration.m_directory);
            const std::string path = m_configuration.getNetTracePath();
            // A writer of a replaced set may still hold the old file: the new one is a file of
            // its own, never the old one truncated below that writer.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                const int error = errno;
                UTIL_THROW(util::AprException(
                    error, util::AprException::filePathText(path) + "cannot be replaced"));
            }
            auto target = std::make_shared<util::sto::serialization::FileTarget>(path);
            const util::sto::serialization::NetTraceWriter::Limits limits{
                static_cast<std::uint64_t>(limitOf(definition.getNumber("sizeLimit"))),
                static_cast<std::uint64_t>(limitOf(definition.getNumber("itemLimit")))};
            auto writer =
                std::make_shared<util::sto::serialization::NetTraceWriter>(target, limits);
            if (!target->isOpen()) {
                UTIL_THROW(util::AprException(APR_EGENERAL, util::AprException::filePathText(path) +
                                                                "cannot be opened"));
            }
            m_netTraceWriter = writer;
            m_netTrace = std::make_shared<util::sto::distribution::WritingNode>(std::move(writer));
        }
        return std::make_shared<WriterNodeComponent>(name, m_netTrace, m_netTraceWriter);
    }

    const SemanticTracingConfiguration& m_configuration;
    ConfigSet& m_set;
    structured::ConfigNodeReference m_tree;
    std::set<std::string> m_visiting;
    std::shared_ptr<util::sto::distribution::WritingNode> m_netTrace;
    std::shared_ptr<util::sto::Writer> m_netTraceWriter;
};

// --- listener ---

void SemanticTracingConfiguration::MyConfigListener::onConfigChanged(
    const structured::ConfigNodeReference& config)
{
    const auto disable = [this] {
        lastChecksum.store(0);
        m_configuration->install(nullptr);
    };
    const auto report = [this](const std::string& text) {
        util::Log* log = m_configuration->m_log;
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "Exception while trying to update "
                                    "SemanticTracingConfiguration: {}",
                                    text);
        }
    };
    try {
        if (!config.exists(ENABLED_KEY) || !config.getBool(ENABLED_KEY)) {
            if (lastChecksum.load() != 0 || m_configuration->getConfigSet() != nullptr) {
                disable();
            }
            return;
        }
        const std::uint32_t checksum = settingsChecksum(config);
        if (checksum == lastChecksum.load()) {
            return;
        }
        // The old set stops before anything of the new one starts: both may use one file.
        disable();
        auto set = std::make_shared<ConfigSet>();
        ConfigSetBuilder builder(*m_configuration, *set, config);
        builder.buildChannelDirectives();
        m_configuration->install(std::move(set));
        lastChecksum.store(checksum);
    } catch (const std::exception& e) {
        try {
            disable();
        } catch (...) {
        }
        report("Message: " + util::getExceptionMessage(e));
    } catch (...) {
        try {
            disable();
        } catch (...) {
        }
        report("Unknown exception");
    }
}

// --- configuration ---

SemanticTracingConfiguration::SemanticTracingConfiguration(util::Log* log,
                                                           structured::ConfigHub* hub,
                                                           communication::Dispatcher* dispatcher)
    : m_log(log),
      m_hive(hub != nullptr ? &hub->resolveHive(structured::CONFIG_HIVE_1) : nullptr),
      m_dispatcher(dispatcher)
{
}

SemanticTracingConfiguration::~SemanticTracingConfiguration()
{
    // The hive would otherwise call a listener that no longer exists.
    unregisterFromHive();
}

void SemanticTracingConfiguration::initialize(std::string directory, std::string baseName)
{
    m_directory = std::move(directory);
    m_baseName = std::move(baseName);
}

std::string SemanticTracingConfiguration::getNetTracePath() const
{
    return m_directory + "/" + m_baseName + ".nettrace";
}

template <class F>
void SemanticTracingConfiguration::underTraceMutex(F&& body)
{
    if (util::sto::ConfigurationCallback* callback = m_callback.load()) {
        std::lock_guard lock(callback->getMutex());
        body(callback);
    } else {
        std::lock_guard lock(m_ownMutex);
        body(nullptr);
    }
}

void SemanticTracingConfiguration::registerCallback(util::sto::ConfigurationCallback* callback)
{
    m_callback.store(callback);
    if (m_hive == nullptr) {
        return;
    }
    unregisterFromHive();
    m_provider = std::make_unique<MyConfigProvider>();
    m_listener = std::make_unique<MyConfigListener>(*this);
    m_hive->registerProvider(m_provider.get());
    m_hive->registerListener(m_listener.get());
    m_registered = true;
}

void SemanticTracingConfiguration::unregisterFromHive() noexcept
{
    if (!m_registered || m_hive == nullptr) {
        return;
    }
    try {
        m_hive->unregisterProvider(m_provider.get());
        m_hive->unregisterListener(m_listener.get());
    } catch (...) {
    }
    m_registered = false;
}

void SemanticTracingConfiguration::shutdown()
{
    // The hive's mutex is taken and released before the trace's: the listener takes them in
    // that order.
    unregisterFromHive();
    underTraceMutex([this](util::sto::ConfigurationCallback* callback) {
        m_shutDown = true;
        if (m_configSet != nullptr) {
            for (auto& [name, component] : m_configSet->components) {
                component->stop();
            }
        }
        if (callback != nullptr) {
            callback->configurationChanged(); // clears every channel
        }
    });
}

void SemanticTracingConfiguration::install(std::shared_ptr<ConfigSet> set)
{
    std::shared_ptr<ConfigSet> replaced;
    underTraceMutex([&](util::sto::ConfigurationCallback* callback) {
        if (m_configSet != nullptr) {
            for (auto& [name, component] : m_configSet->components) {
                component->stop();
            }
        }
        replaced = std::exchange(m_configSet, std::move(set));
        if (callback != nullptr) {
            callback->configurationChanged();
        }
        replaced.reset();
    });
}

void SemanticTracingConfiguration::configureClock(util::sto::behavior::EventBehavior& behavior)
{
    behavior.setFlags(1, 1);
}

void SemanticTracingConfiguration::resolveChannel(const std::string& channelName,
                                                  util::sto::behavior::EventBehavior& behavior)
{
    auto* channel = dynamic_cast<util::sto::Channel*>(&behavior);
    if (channel == nullptr) {
        return;
    }
    underTraceMutex([&](util::sto::ConfigurationCallback*) {
        if (m_configSet == nullptr || m_shutDown) {
            channel->setTarget(nullptr);
            return;
        }
        std::vector<std::shared_ptr<util::sto::distribution::Node>> targets;
        for (const ChannelDirective& directive : m_configSet->channelDirectives) {
            const bool matches =
                std::any_of(directive.wildcardMatches.begin(), directive.wildcardMatches.end(),
                            [&](const std::string& pattern) {
                                return wildcardMatch(pattern, channelName);
                            });
            if (matches) {
                targets.push_back(
                    m_configSet->getComponent<NodeComponent>(directive.targetIdentifier).node);
            }
        }
        channel->setTarget(targets.empty() ? nullptr
                                           : std::make_shared<util::sto::distribution::MultiTargetNode>(
                                                 std::move(targets)));
    });
}

std::shared_ptr<const SemanticTracingConfiguration::ConfigSet>
SemanticTracingConfiguration::getConfigSet() const
{
    std::shared_ptr<const ConfigSet> set;
    const_cast<SemanticTracingConfiguration*>(this)->underTraceMutex(
        [&](util::sto::ConfigurationCallback*) { set = m_configSet; });
    return set;
}

std::uint32_t SemanticTracingConfiguration::getLastChecksum() const noexcept
{
    return m_listener != nullptr ? m_listener->getLastChecksum() : 0;
}

} // namespace agent::configuration
