#pragma once

#include <util/Log.h>
#include <util/RuntimeProperty.h>

#include <cstdint>
#include <optional>
#include <string>

namespace util {

/// What the agent log applies once the configuration is known (AgentLog::applySettings).
/// The defaults are those of a log that nobody configured: info to the file, nothing to the
/// console, 10 MiB files, five of them.
struct LogSettings {
    int fileLogLevel = Log::LEVEL_INFO;
    int consoleLogLevel = Log::LEVEL_NONE;
    /// "stdout" selects standard output; anything else standard error.
    std::string consoleStream;
    /// Empty: no log file.
    std::string logFilePath;
    std::int64_t maxLogFileSize = 10485760;
    /// When present and above 0, overrides maxLogFileSize in MiB while the agent runs.
    std::optional<RuntimeIntegerProperty> maxLogFileSizeMiB;
    bool shouldAge = false;
    bool debugLogAging = false;
    bool restrictFilePermissions = false;
    int logFileCount = 5;
};

} // namespace util
