#pragma once

// The agent's semantic-tracing configuration: what the trace (util::sto::Trace) asks about
// channels and outputs. So far it keeps what initialisation hands it (log, configuration tree,
// dispatcher, dump directory, process id) and gives every channel the default behaviour without
// outputs; the channel directives and the output components come with the structured
// configuration's semantic-tracing section.

#include <util/sto/Configuration.h>

#include <atomic>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent::config::structured {
class ConfigHub;
} // namespace agent::config::structured

namespace agent::communication {
class Dispatcher;
} // namespace agent::communication

namespace agent::configuration {

class SemanticTracingConfiguration final : public util::sto::Configuration {
public:
    /// The tree and the dispatcher may be null (no configuration record, no server protocol);
    /// both must outlive the configuration.
    SemanticTracingConfiguration(util::Log* log, agent::config::structured::ConfigHub* tree,
                                 communication::Dispatcher* dispatcher);
    ~SemanticTracingConfiguration() override;

    /// Where file outputs go and the process id their names carry.
    void initialize(std::string dumpDirectory, std::string processIdText);

    void setCallback(util::sto::ConfigurationCallback* callback) override;
    void shutdown() override;
    /// Both flags of the behaviour on.
    void initializeDefaultBehavior(util::sto::behavior::EventBehavior& behavior) override;
    /// No channel directive selects an output yet: the behaviour stays as it is.
    void applyTo(const std::string& channel, util::sto::behavior::EventBehavior& behavior) override;

    const std::string& getDumpDirectory() const noexcept { return m_dumpDirectory; }
    const std::string& getProcessIdText() const noexcept { return m_processIdText; }
    communication::Dispatcher* getDispatcher() const noexcept { return m_dispatcher; }
    agent::config::structured::ConfigHub* getTree() const noexcept { return m_tree; }
    bool isAttached() const noexcept { return m_callback.load() != nullptr; }

private:
    util::Log* m_log;
    agent::config::structured::ConfigHub* m_tree;
    communication::Dispatcher* m_dispatcher;
    std::string m_dumpDirectory;
    std::string m_processIdText;
    std::atomic<util::sto::ConfigurationCallback*> m_callback{nullptr};
};

} // namespace agent::configuration
