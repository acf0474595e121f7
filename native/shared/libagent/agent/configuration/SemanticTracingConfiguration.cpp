#include <agent/configuration/SemanticTracingConfiguration.h>

#include <util/sto/behavior/EventBehavior.h>

#include <utility>

namespace agent::configuration {

SemanticTracingConfiguration::SemanticTracingConfiguration(
    util::Log* log, agent::config::structured::ConfigHub* tree,
    communication::Dispatcher* dispatcher)
    : m_log(log), m_tree(tree), m_dispatcher(dispatcher)
{
}

SemanticTracingConfiguration::~SemanticTracingConfiguration() = default;

void SemanticTracingConfiguration::initialize(std::string dumpDirectory, std::string processIdText)
{
    m_dumpDirectory = std::move(dumpDirectory);
    m_processIdText = std::move(processIdText);
}

void SemanticTracingConfiguration::setCallback(util::sto::ConfigurationCallback* callback)
{
    m_callback.store(callback);
}

void SemanticTracingConfiguration::shutdown()
{
    m_callback.store(nullptr);
}

void SemanticTracingConfiguration::initializeDefaultBehavior(
    util::sto::behavior::EventBehavior& behavior)
{
    behavior.setFlags(1, 1);
}

void SemanticTracingConfiguration::applyTo(const std::string& /*channel*/,
                                           util::sto::behavior::EventBehavior& /*behavior*/)
{
}

} // namespace agent::configuration
