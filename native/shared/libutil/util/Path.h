#pragma once

#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace util {

/// Operations on path strings ("/" separators) and on the file-system entries they name.
/// Operations that inspect a path bring it into normal form first (basics::path::normalize),
/// so a drive root ("C:/") counts as a root too. Permissions are APR permission bits
/// (user read 0x400 ... world execute 0x1). Operations that take a pool, or make one, need APR
/// to be initialised (util::AprInitializer).
class Path {
public:
    /// What split() gives; join() puts it back together.
    struct PathParts {
        /// Up to and including the last "/", or empty.
        std::string directory;
        /// The rest without the extension.
        std::string baseName;
        /// From the last "." after the last "/", including the "."; or empty.
        std::string extension;
    };

    /// Called with the path of each directory that the directory operations created, after
    /// its mode was set.
    using DirectoryCallback = std::function<int(const std::string& path)>;

    Path() = delete;

    /// The callback for callers that need none: does nothing, returns 0.
    static int noCallback(const std::string& path);

    /// "/" or a drive root ("C:/"), after normalisation; false for the empty path.
    static bool isRoot(const std::string& path);

    /// The last component of the normal form; a root stays as it is ("/" gives "/").
    static std::string getFileName(const std::string& path);

    /// The normal form with `levels` trailing components removed; a root is its own parent
    /// ("/a" gives "/", "C:/x" gives "C:/") and a name without "/" is returned unchanged.
    static std::string getParent(const std::string& path, unsigned levels = 1);

    /// Splits without normalising: "x/y.tar.gz" gives "x/", "y.tar", ".gz".
    static PathParts split(const std::string& path);
    static std::string join(const PathParts& parts);
    /// "dir/file.txt" with "_1" gives "dir/file_1.txt".
    static std::string appendToBaseName(const std::string& path, const std::string& suffix);

    /// The working directory in normal form. Throws BaseException when it cannot be read.
    static std::string getCurrentWorkingDirectory();

    /// The normal form of an absolute path, else the working directory, "/" and the normal
    /// form, normalised again. The working directory is taken from the cache, or read once
    /// (throwing as getCurrentWorkingDirectory) and kept there.
    static std::string toAbsolute(const std::string& path, std::optional<std::string>& cwdCache);

    /// True when the entry exists and has a known type (follows symbolic links).
    static bool exists(const std::string& path, apr_pool_t* pool);

    /// unlink; true on success.
    static bool remove(const std::string& path);

    /// The APR permission bits of the entry (follows symbolic links). Throws AprException when
    /// it cannot be read.
    static apr_fileperms_t getPermissions(const std::string& path, apr_pool_t* pool);

    /// 0 when the permissions are already these, else the status of setting them; they are
    /// never set through a symbolic link at the path (EOPNOTSUPP). Throws as getPermissions
    /// when the entry cannot be read.
    static apr_status_t setPermissions(const std::string& path, apr_fileperms_t permissions);

    /// The permissions of the path or, when it does not exist, of its nearest existing
    /// ancestor; 0x777 when none can be read. Never throws for a missing path.
    static apr_fileperms_t getInheritedPermissions(const std::string& path, apr_pool_t* pool);

    /// Permissions for a new file or directory at the path, derived from the inherited ones:
    /// never group or world write (a world-writable parent such as a temporary directory
    /// must not make the agent's files writable for everyone); a directory gets each execute
    /// bit whose read bit is set, a file no execute bit. Never throws for a missing path.
    static apr_fileperms_t getPermissionsForNew(const std::string& path, bool forDirectory);

    /// Creates one directory with exactly these permissions, whatever the umask. Returns 0
    /// when it was created or already exists, else the errno; with useCallbackResult the
    /// callback's result for a created directory.
    static int makeDirectory(const std::string& path, apr_fileperms_t permissions, apr_pool_t* pool,
                             const DirectoryCallback& callback, bool useCallbackResult);

    /// Creates the directory and its missing ancestors, each with exactly these permissions.
    /// Returns 0 when the directory was created or exists, EEXIST for the empty path, else
    /// the first errno (ENOENT when the ancestor below a root is missing, EINVAL for a single
    /// relative name that cannot be created) or, with useCallbackResult, the first non-zero
    /// callback result.
    static int makeDirectories(const std::string& path, apr_fileperms_t permissions,
                               apr_pool_t* pool, const DirectoryCallback& callback,
                               bool useCallbackResult);

    /// APR_EBADPATH for the empty path; for an existing path setPermissions; otherwise
    /// makeDirectories, ignoring the callback's results.
    static apr_status_t createDirectories(const std::string& path, apr_fileperms_t permissions,
                                          const DirectoryCallback& callback = noCallback);

    /// Removes the path and, for a directory, everything below it, without following any
    /// symbolic link: a link is removed itself, never its target. True when everything was
    /// removed. Throws IllegalArgumentException for the empty path and for a root.
    static bool removeDirRecursive(const std::string& path);

    /// Whether the relative path leads out of the working directory, symbolic links included
    /// ("../x", "a/../../x"). Throws std::filesystem::filesystem_error when that cannot be
    /// worked out.
    static bool escapesBase(const std::string& relativePath);

    /// Drops every path that escapesBase, keeping the order of the rest.
    static void removeEscapingPaths(std::vector<std::string>& relativePaths);
};

} // namespace util
