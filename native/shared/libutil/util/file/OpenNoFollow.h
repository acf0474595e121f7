#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace util::file {

/// Opens a file for reading without following a symbolic link anywhere on the way:
/// every directory component and the file itself must be real. Refuses (returns -1) a link,
/// anything but a regular file (a FIFO planted there is never waited on: errno EISDIR for a
/// directory, EINVAL otherwise), and a file with more than one hard link, which could be a link
/// planted to a file elsewhere (EMLINK). Otherwise returns the descriptor (close-on-exec,
/// blocking), which the caller closes.
int openNoFollow(const std::filesystem::path& path);

/// Opens a file for reading whose last component must not be a symbolic link; the directories
/// on the way are taken as named (links among them are followed). Refuses like openNoFollow: a
/// link (ELOOP), anything but a regular file (EISDIR, EINVAL; never waiting on a FIFO) and a
/// file with more than one hard link (EMLINK). The descriptor (close-on-exec, blocking), which
/// the caller closes, or -1.
int openFileNoFollow(const std::string& path);

/// Opens a file for reading of which only the first `trustedLength` characters (a directory the
/// caller chose, such as the folder a listing started from) are taken as named: every directory
/// below it and the file itself must be real, so a folder swapped for a link after the listing
/// never leads out of it. Refuses like openNoFollow. A `trustedLength` of 0, or one that does
/// not end at a "/" of the path, opens like openFileNoFollow.
int openFileBeneath(const std::string& path, std::size_t trustedLength);

} // namespace util::file
