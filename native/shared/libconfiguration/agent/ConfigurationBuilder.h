#pragma once

#include <agent/ConfigurationInputs.h>
#include <agent/config/detail/ApplyInputsTask.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

class Configuration;
class Options;

/// Collects the option sources of the configuration as ordered tasks and applies them: a task
/// with a higher order is applied later and wins. Lives only while the agent is created.
///
/// Orders: 2 the serverless deployment's JSON file (transient serverless agents), 3 the OS
/// agent's process configuration file (code modules), 4 "standalone.conf" beside the library (standalone mode), 5 "curl_options.conf" in
/// the custom keys directory, 6 the agent name of the process group, 11 the environment, 13 the
/// agent argument text, 14 the in-process store (code modules).
class ConfigurationBuilder {
public:
    ConfigurationBuilder(std::shared_ptr<util::Log> log, ConfigurationInputs inputs);

    void addStandardInputs();
    void addArgumentMap(int order, std::map<std::string, std::string> arguments);
    /// Parses an option list ("name=value, ...") into a task.
    void addArgumentText(int order, const char* text);
    /// Adds the entries of a key-value file; a missing or unreadable file adds nothing.
    void addConfigurationFile(int order, const std::string& path);
    void addSingleValue(int order, const std::string& name, const std::string& value);
    void addEnvironment();
    /// Order 3: the fourteen agent settings of the "[general]" section of the OS agent's process
    /// configuration file. A missing file still adds a task (possibly empty).
    void readProcessAgentConfigFile();
    /// Order 2: the serverless configuration JSON: $ZQ_CONFIG_FILE, else "zqconfig.json" in
    /// the working directory, then in the home directory. A file that does not parse or holds a
    /// member of the wrong type adds nothing.
    void readServerlessConfigFile();

    /// Applies the tasks in order (stable) to the record, with its argument filter.
    void applyTo(Configuration& configuration);
    /// Applies the tasks in order to another component's option table, unfiltered.
    void applyTo(Options& options);
    /// A new record from the builder's log and inputs over the runtime properties, with the
    /// tasks applied.
    std::unique_ptr<Configuration> build(std::shared_ptr<util::RuntimeConfig> runtimeConfig);

    const ConfigurationInputs& getInputs() const noexcept { return m_inputs; }
    const std::vector<config::detail::ApplyInputsTask>& getTasks() const noexcept
    {
        return m_tasks;
    }

private:
    std::vector<const config::detail::ApplyInputsTask*> sortedTasks();

    std::shared_ptr<util::Log> m_log;
    ConfigurationInputs m_inputs;
    std::vector<config::detail::ApplyInputsTask> m_tasks;
};

} // namespace agent
