#pragma once

// Modes of files and directories, changed only through what the path names itself: never
// through a symbolic link that someone swapped in.

#include <apr_file_info.h>

#include <sys/types.h>

#include <string>

namespace util::file {

/// The mode bits of APR permissions (0x755 gives 0755), set-id and sticky bits included.
mode_t toMode(apr_fileperms_t permissions) noexcept;

/// The lexical normal form in which a path is checked for links and owners: doubled and
/// trailing "/" and "." components removed, ".." resolved against the name before it
/// ("link/." and "link/" give "link", whose last component is then the link itself). Backslashes
/// stay as they are. The empty path stays empty.
std::string normalPathForChecks(const std::string& path);

/// Sets the mode of the directory that `path` (in normalPathForChecks form) names without
/// following a symbolic link in its last component: through a descriptor of the directory
/// opened with O_DIRECTORY|O_NOFOLLOW relative to its parent's, or, for a directory that its
/// owner may not read, by fchmodat without following. 0 or the errno.
int setDirectoryMode(const std::string& path, mode_t mode) noexcept;

/// Sets the mode of what `path` (in normalPathForChecks form) names, refusing a symbolic link in
/// its last component (fchmodat without following; EOPNOTSUPP for a link). 0 or the errno.
int setModeNoFollow(const std::string& path, mode_t mode) noexcept;

/// Creates the directory `name` (one component) in the open directory `parentFd` with exactly
/// `mode`, whatever the umask: the mode is set through the new directory's own descriptor,
/// opened relative to `parentFd` without following a link, so that neither a rename of the
/// parent nor an entry swapped in under the name passes it on. 0 when it was created, else the
/// errno (EEXIST for an existing entry). With `directoryFd`, a descriptor of the new directory
/// (O_PATH when it cannot be read) is handed out for creating below it; the caller closes it.
int makeDirectoryAt(int parentFd, const char* name, mode_t mode, int* directoryFd) noexcept;

} // namespace util::file
