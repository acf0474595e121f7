#pragma once

// What the native tests of the exports share: an agent log that keeps its lines, and a fixture
// that makes Python agents writing to it.

#include <technology/python/PythonAgent.h>

#include <util/ForkableLog.h>
#include <util/Log.h>

#include "../../../shared/libagent/test/AgentTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace exporttestsupport {

/// The forkable agent log the technology requires, keeping every line (with its category)
/// instead of writing it.
class KeepingForkableLog final : public util::ForkableLog {
public:
    KeepingForkableLog() : ForkableLog(false)
    {
        setConsoleLogLevel(LEVEL_NONE);
        setFileLogLevel(LEVEL_FINEST);
    }

    void log(const char* message, int level, int category) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({message, level, category});
    }

    struct Line {
        std::string text;
        int level;
        int category;
    };

    std::vector<Line> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    std::vector<Line> containing(const std::string& part) const
    {
        std::vector<Line> found;
        for (const Line& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

inline void ignoreText(const char*) {}

/// Agents created (not initialised) on a log that keeps their lines.
class AgentFixture : public ::testing::Test {
protected:
    std::unique_ptr<technology::python::PythonAgent> makeAgent(bool forkable = false)
    {
        auto configuration = agenttestsupport::makePythonConfiguration(log, "tenant1");
        auto agent = agent::makeAgent<technology::python::PythonAgent>(
            log, std::move(configuration), technology::python::PyAbiId::cpy311, &ignoreText,
            nullptr, forkable);
        log->clear();
        return agent;
    }

    std::vector<KeepingForkableLog::Line> severeLines() const
    {
        std::vector<KeepingForkableLog::Line> found;
        for (const auto& line : log->lines()) {
            if (line.level == util::Log::LEVEL_SEVERE) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::shared_ptr<KeepingForkableLog> log = std::make_shared<KeepingForkableLog>();
};

} // namespace exporttestsupport
