#pragma once

// Helpers shared by the thread, condition and executor tests.

#include "LogTestSupport.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace threadtest {

// Long enough for a thread that should get through to do so on a loaded machine under the
// sanitizers; short waits only ever prove that something is (still) blocked.
constexpr auto kGetsThrough = std::chrono::seconds(20);
constexpr auto kStaysBlocked = std::chrono::milliseconds(100);

using LogLine = logtest::RecordingLog::Line;

// Keeps every line it is given, from any thread (at info and above unless told otherwise).
class CapturingLog : public logtest::RecordingLog {
public:
    explicit CapturingLog(int level = LEVEL_INFO) : RecordingLog(level) {}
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
