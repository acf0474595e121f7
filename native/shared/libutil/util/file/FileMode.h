#pragma once

// Modes of files and directories, changed only through what the path names itself: never
// through a symbolic link that someone swapped in.

#include <apr_file_info.h>

#include <sys/types.h>

#include <string>

namespace util::file {

/// The mode bits of APR permissions (0x755 gives 0755), set-id and sticky bits included.
mode_t toMode(apr_fileperms_t permissions) noexcept;

/// Sets the mode of the directory that `path` names without following a symbolic link in its
/// last component: through a descriptor opened with O_DIRECTORY|O_NOFOLLOW, or, for a
/// directory that its owner may not read, by fchmodat without following. 0 or the errno.
int setDirectoryMode(const std::string& path, mode_t mode) noexcept;

/// Sets the mode of what `path` names, refusing a symbolic link in its last component
/// (fchmodat without following; EOPNOTSUPP for a link). 0 or the errno.
int setModeNoFollow(const std::string& path, mode_t mode) noexcept;

} // namespace util::file
