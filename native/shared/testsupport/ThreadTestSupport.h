#pragma once

// Helpers shared by the thread, condition and executor tests.

#include <util/Log.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace threadtest {

// Long enough for a thread that should get through to do so on a loaded machine under the
// sanitizers; short waits only ever prove that something is (still) blocked.
constexpr auto kGetsThrough = std::chrono::seconds(20);
constexpr auto kStaysBlocked = std::chrono::milliseconds(100);

struct LogLine {
    std::string text;
    int level;
};

// Keeps every line it is given, from any thread.
class CapturingLog : public util::Log {
public:
    explicit CapturingLog(int level = LEVEL_INFO) : Log(level) {}

    void write(const std::string& line, int level) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back({line, level});
    }

    std::vector<LogLine> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    bool contains(const std::string& text, int level) const
    {
        for (const LogLine& line : lines()) {
            if (line.text == text && line.level == level) {
                return true;
            }
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

// The kernel name of a thread of this process, as the kernel shows it.
inline std::string kernelNameOf(std::int64_t tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace threadtest
