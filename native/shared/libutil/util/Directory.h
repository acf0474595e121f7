#pragma once

// Directory walkers: collecting the regular files of a tree for the support archive, and
// aging out the oldest subdirectories of a base directory. Neither follows symbolic links.

#include <util/Log.h>
#include <util/file/FileListEntry.h>

#include <apr_pools.h>
#include <apr_time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace util {

/// Takes (entry name, directory path); an empty filter accepts everything.
using DirectoryWalkFilter = std::function<bool(std::string_view name, std::string_view directory)>;

/// Appends the regular files below `directory` that the file filter accepts (and, with
/// useTimeWindow, whose modification time lies strictly between the bounds) to `out`, with
/// the relative path `relativePath` + "/" + name and the given value; descends into
/// subdirectories the directory filter accepts (their files get the largest value). The walk
/// goes from directory descriptors: every folder is opened relative to its parent's with
/// O_NOFOLLOW|O_DIRECTORY, every file with O_NOFOLLOW|O_NONBLOCK and checked by fstat, so an
/// entry swapped for a link after the listing is never followed. Symbolic links, files with
/// more than one hard link and a start that is no real directory are skipped with a warning;
/// nothing is thrown for directory contents. Each entry's trustedLength covers `directory`:
/// read the files with util::file::openFileBeneath. `pool` is not used.
void getFilesFromDirectory(const std::string& directory, const DirectoryWalkFilter& fileFilter,
                           const DirectoryWalkFilter& directoryFilter, apr_time_t lowerBound,
                           apr_time_t upperBound,
                           std::vector<std::unique_ptr<file::FileListEntry>>& out,
                           const std::string& relativePath, apr_pool_t* pool, bool useTimeWindow,
                           Log* log, std::int64_t value);

/// Tests only: called by getFilesFromDirectory with the path of every entry it listed, right
/// before it opens it (a folder to descend, a file to check), so that a test can swap the entry
/// in between. Empty again with an empty function. Not for concurrent walks.
void setDirectoryWalkOpenHookForTesting(std::function<void(const std::string& path)> hook);

/// Keeps the maxNumDirectoriesToKeep subdirectories of baseDirectory with the newest change
/// times (ties: the greater path survives) and removes the others with their contents; 0
/// disables aging. Files and links in baseDirectory are never touched. Returns the number of
/// directories removed; never throws a standard exception. Logs at debug level when a log is
/// given.
std::size_t ageOldestDirectories(const std::string& baseDirectory,
                                 std::uint64_t maxNumDirectoriesToKeep, Log* log);

} // namespace util
