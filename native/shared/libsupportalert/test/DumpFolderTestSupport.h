#pragma once

// A scratch memory-dump folder: dump directories with a summary and files, modification times
// set with utime.

#include <PathTestSupport.h>

#include <utime.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace dumpfoldertest {

namespace fs = std::filesystem;

/// Seconds since the epoch, now.
inline std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// The 14-digit UTC stamp of a time in seconds since the epoch.
inline std::string stampOf(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:%Y%m%d%H%M%S}", tm);
}

inline void setModificationTime(const fs::path& path, std::int64_t seconds)
{
    utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    if (::utime(path.c_str(), &times) != 0) {
        throw std::runtime_error("utime failed for " + path.string());
    }
}

inline std::string summaryOf(const std::string& agentType, std::uint64_t pid = 77)
{
    return fmt::format(R"({{"agentType":"{}","agentVersion":"1.2.3","PID":{},)"
                       R"("commandline":"app --run","PG name":"shop"}})",
                       agentType, pid);
}

/// A dump directory with "summary.json" (when the summary is not empty) and a data file of
/// dataBytes bytes.
inline fs::path makeDump(const fs::path& folder, const std::string& name,
                         const std::string& summary, std::size_t dataBytes = 100)
{
    const fs::path dump = folder / name;
    fs::create_directories(dump);
    if (!summary.empty()) {
        pathtest::writeFile((dump / "summary.json").string(), summary);
    }
    pathtest::writeFile((dump / "data.dmp").string(), std::string(dataBytes, 'd'));
    return dump;
}

} // namespace dumpfoldertest
