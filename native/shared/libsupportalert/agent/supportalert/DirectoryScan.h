#pragma once

// The scan of the memory-dump directory for dumps not reported yet.

#include <agent/filesystem/FilesystemInterface.h>
#include <agent/supportalert/DirInfo.h>
#include <agent/supportalert/MemDumpSummaryParser.h>
#include <agent/supportalert/ParseDirectoryName.h>
#include <agent/supportalert/SupportAlertSet.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent::supportalert {

/// Bytes of the regular files below the directory; links are not followed and count nothing.
std::uint64_t directorySize(const std::filesystem::path& directory,
                            filesystem::FilesystemInterface& filesystem);

/// The DirInfo of one dump directory: its name parses, its "summary.json" (a regular file, not
/// a link) is accepted and not suppressed.
std::optional<DirInfo> readDirInfo(const std::filesystem::path& path, const std::string& name,
                                   SummaryParserInterface& summaryParser,
                                   ParseDirectoryNameInterface& nameParser,
                                   filesystem::FilesystemInterface& filesystem);

using ReadDirInfoFunction = std::function<std::optional<DirInfo>(
    const std::filesystem::path&, const std::string&, SummaryParserInterface&,
    ParseDirectoryNameInterface&, filesystem::FilesystemInterface&)>;

/// The new dump directories of `directory` (links to directories are not taken), each name
/// recorded in the set; dumps whose summary clears collect are recorded but not returned.
/// Throws when the directory cannot be read or an entry's type cannot be determined.
std::vector<DirInfo> collectDirInfos(const std::string& directory, SupportAlertSetInterface& set);

/// The same over the given file system and reader.
std::vector<DirInfo> collectDirInfos(const std::string& directory, SupportAlertSetInterface& set,
                                     filesystem::FilesystemInterface& filesystem,
                                     const ReadDirInfoFunction& readDirInfoFunction);

} // namespace agent::supportalert
