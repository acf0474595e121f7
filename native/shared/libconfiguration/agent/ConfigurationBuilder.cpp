#include <agent/ConfigurationBuilder.h>

#include <agent/Configuration.h>
#include <agent/OptionSources.h>
#include <agent/Options.h>
#include <agent/config/KeyValueNode.h>

#include <util/Log.h>
#include <util/Path.h>

#include <algorithm>

namespace agent {

ConfigurationInputs makeBuilderInputs(const std::shared_ptr<util::Log>& log, AgentType agentType,
                                      const char* agentPath)
{
    ConfigurationInputs inputs;
    inputs.basePaths = configuration::detectBasePaths(log.get(), agentPath);
    inputs.serverless = configuration::detectServerlessEnvironment();
    inputs.agentType = agentType;
    inputs.processGroupIdResult = util::loadProcessGroupIdResult();
    return inputs;
}

BootstrapSettings copyBootstrapSettings(const std::shared_ptr<util::Log>& log,
                                        const ConfigurationInputs& inputs)
{
    return BootstrapSettings{log, inputs};
}

ConfigurationBuilder::ConfigurationBuilder(std::shared_ptr<util::Log> log,
                                           ConfigurationInputs inputs)
    : m_log(std::move(log)), m_inputs(std::move(inputs))
{
    if (!m_inputs.processGroupIdResult) {
        m_inputs.processGroupIdResult = util::makeProcessGroupIdResult();
    }
}

void ConfigurationBuilder::addStandardInputs()
{
    const bool codeModule = isCodeModule(m_inputs.agentType);
    const bool readsProcessConfiguration = codeModule || m_inputs.agentType == AgentType::DUMPPROC;
    if (util::isStandalone(m_inputs.processGroupIdResult.get()) && readsProcessConfiguration) {
        addConfigurationFile(4, util::Path::getParent(m_inputs.basePaths.agentPath) + "/" +
                                    "standalone.conf");
    }
    addConfigurationFile(5, Configuration::getCustomKeysPath(m_inputs.agentType) +
                                "/curl_options.conf");
    addSingleValue(6, "agentname", util::getAgentName(m_inputs.processGroupIdResult.get()));
    addEnvironment();
    if (codeModule) {
        config::detail::ApplyInputsTask task;
        task.order = 14;
        task.useInprocStore = true;
        m_tasks.push_back(std::move(task));
    }
}

void ConfigurationBuilder::addArgumentMap(int order, std::map<std::string, std::string> arguments)
{
    config::detail::ApplyInputsTask task;
    task.order = order;
    task.arguments = std::move(arguments);
    m_tasks.push_back(std::move(task));
}

void ConfigurationBuilder::addArgumentText(int order, const char* text)
{
    addArgumentMap(order, parseOptionList(m_log.get(), text));
}

void ConfigurationBuilder::addConfigurationFile(int order, const std::string& path)
{
    try {
        config::KeyValueNode root;
        config::parseKeyValueFile(root, path, m_log.get(), true);
        std::map<std::string, std::string> arguments;
        for (auto children = root.children(); children.hasNext();) {
            const config::KeyValueNode* node = children.next();
            arguments[node->getKey().c_str()] = node->getValue().c_str();
        }
        addArgumentMap(order, std::move(arguments));
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO,
                             "Applied configuration from file: %s", path.c_str());
    } catch (const std::exception&) {
        // A missing or unreadable file is no source.
    }
}

void ConfigurationBuilder::addSingleValue(int order, const std::string& name,
                                          const std::string& value)
{
    addArgumentMap(order, {{name, value}});
}

void ConfigurationBuilder::addEnvironment()
{
    config::detail::ApplyInputsTask task;
    task.order = 11;
    task.useEnvironment = true;
    m_tasks.push_back(std::move(task));
}

std::vector<const config::detail::ApplyInputsTask*> ConfigurationBuilder::sortedTasks()
{
    std::vector<const config::detail::ApplyInputsTask*> tasks;
    tasks.reserve(m_tasks.size());
    for (const auto& task : m_tasks) {
        tasks.push_back(&task);
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const auto* a, const auto* b) { return a->order < b->order; });
    return tasks;
}

void ConfigurationBuilder::applyTo(Configuration& configuration)
{
    configuration.applyInputs(sortedTasks());
}

void ConfigurationBuilder::applyTo(Options& options)
{
    applyTasks(m_log.get(), options, sortedTasks(), nullptr);
}

} // namespace agent
