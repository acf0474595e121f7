#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace agent::supportalert {

/// What a summary parser found in a dump's "summary.json".
struct DumpSummary {
    /// The summary names an agent type whose dumps are reported.
    bool accepted = false;
    /// False suppresses the dump; the memory-dump parser leaves it undetermined.
    std::optional<bool> reportOverride;
    /// protocols.messages.support.SUPPORT_ALERT_TYPE: 22 (MEMORY_DUMP) once the summary is an
    /// object.
    std::int32_t alertType = 1;
    /// protocols.messages.support.SUPPORT_ENTITY_TYPE.
    std::int32_t entityType = 1;
    /// The whole summary text, when it is a JSON object.
    std::string content;
    std::string version;
    std::string commandLine;
    std::string processGroupName;
    std::uint64_t pid = 0;
    /// False keeps the dump out of the scan's result while its name is still recorded.
    bool collect = true;
};

/// One reportable dump directory.
struct DirInfo {
    std::string name;
    /// Bytes of the regular files below the directory.
    std::uint64_t size = 0;
    std::int32_t alertType = 1;
    std::int32_t entityType = 1;
    std::string description;
    std::string version;
    std::string commandLine;
    std::string processGroupName;
    std::uint64_t summaryPid = 0;
    bool collect = true;
    /// From the directory name.
    std::uint64_t pid = 0;
    /// From the directory name: microseconds since the epoch (UTC).
    std::int64_t timestamp = 0;
};

} // namespace agent::supportalert
