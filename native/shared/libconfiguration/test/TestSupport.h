#pragma once

#include "EnvironmentTestSupport.h"
#include "PathTestSupport.h"

#include <agent/Configuration.h>
#include <agent/ConfigurationInputs.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace configtest {

// The what() text of whatever the call throws, or "<no throw>".
inline std::string thrownText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no throw>";
}

// Keeps the text and level of every message, from any thread.
class RecordingLog : public util::Log {
public:
    struct Line {
        std::string text;
        int level;
        bool operator==(const Line&) const = default;
    };

    explicit RecordingLog(int level = LEVEL_FINEST) : Log(level) {}

    void write(const std::string& line, int level) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({line, level});
    }

    std::vector<Line> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    /// The texts of the lines that contain the part.
    std::vector<std::string> containing(const std::string& part) const
    {
        std::vector<std::string> found;
        for (const Line& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line.text);
            }
        }
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// A home directory and inputs for configuration records that keep every directory they
// create below a scratch directory: the home, and the storage and log options pointing there.
class ScratchInstallation {
public:
    ScratchInstallation()
    {
        std::filesystem::create_directories(home + "/agent/lib64");
        inputs.basePaths.homePath = home;
        inputs.basePaths.agentPath = home + "/agent/lib64/libsorbanix.so";
        inputs.agentType = agent::AgentType::PYTHON;
        inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        inputs.processAgentConfigPath = scratch / "config/zemboagentproc.conf";
    }

    /// Arguments that keep the storage, data-storage and log directories in the scratch tree.
    std::map<std::string, std::string> directoryArguments() const
    {
        return {{"storage", scratch / "storage"},
                {"logDir", scratch / "logs"},
                {"dataStorage", scratch / "data"}};
    }

    std::unique_ptr<agent::Configuration> makeRecord(std::shared_ptr<util::Log> log)
    {
        return std::make_unique<agent::Configuration>(agent::copyBootstrapSettings(log, inputs),
                                                      runtimeConfig, nullptr);
    }

    pathtest::ScratchDirectory scratch;
    std::string home = scratch / "home";
    agent::ConfigurationInputs inputs;
    std::shared_ptr<util::RuntimeConfig> runtimeConfig = std::make_shared<util::RuntimeConfig>();
};

} // namespace configtest
