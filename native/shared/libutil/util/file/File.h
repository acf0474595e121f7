#pragma once

// The agent's own file handling. A saved file is never seen half-written (it is written to a
// temporary file beside the target and renamed into place), every failure names the file,
// reading can refuse symbolic links, and file-status fields are tested before use. The
// functions on APR files and pools throw util::AprException naming the file; readFile works on
// plain descriptors and throws std::runtime_error.

#include <util/FileInfo.h>
#include <util/LinkPolicy.h>

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_pools.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace util::file {

/// Optional hook of save: called with the temporary file's path once it is written (a throw
/// from it aborts the save), then with the target's path once it is in place.
using callback = int (*)(const char* path);

/// Called by copy after the copy with the target path, the source and the target.
using CopyCallback =
    std::function<void(const std::string& target, const std::string& from, const std::string& to)>;

// Reading

/// The most readFile reads unless told otherwise: configuration, version and /proc-style files
/// are far smaller, and a file that never ends must not exhaust the memory.
inline constexpr std::size_t kMaxReadFileSize = 16 * 1024 * 1024;

/// The whole file; the string's capacity equals its length. Only a regular file is read, with
/// either link policy: anything else is refused at once ("not a regular file"; a FIFO is never
/// waited on). A file longer than maxSize is refused ("larger than <maxSize> bytes"). Throws
/// std::runtime_error "Error opening file '<path>': <reason>" or "Error reading file '<path>':
/// <reason>".
std::string readFile(const char* path, LinkPolicy linkPolicy,
                     std::size_t maxSize = kMaxReadFileSize);

/// As readFile, but a file that is not there (no such file or directory) is nullopt rather than
/// an exception: optional files are mostly absent, and a throw at each costs the unwinder's
/// tables and cold code in every process that starts an agent. Any other failure throws as
/// readFile does.
std::optional<std::string> readFileIfPresent(const char* path, LinkPolicy linkPolicy,
                                             std::size_t maxSize = kMaxReadFileSize);

/// The message of readFile's exception for a file that is not there.
std::string missingFileMessage(const char* path);

/// The whole file, as readFile, for a cache read back from a directory the caller checked: the
/// last component must not be a link, and the file must be a regular file with a single link,
/// owned by the effective user or root and writable by neither group nor others, all judged on
/// the descriptor that is read. Throws std::runtime_error "Error opening file '<path>':
/// <reason>" ("owned by user <uid>", "writable by group or others", "not a regular file", the
/// open's error) or "Error reading file ...".
std::string readOwnedFile(const char* path, std::size_t maxSize = kMaxReadFileSize);
inline std::string readOwnedFile(const std::string& path, std::size_t maxSize = kMaxReadFileSize)
{
    return readOwnedFile(path.c_str(), maxSize);
}

/// At most `length` bytes from `offset` (fewer when the file ends first). Regular files only, as
/// readFile (EINVAL, EISDIR). Throws AprException naming the file, and
/// IndexOutOfBoundsException when the offset lies beyond the file's end.
std::string load(const std::string& path, apr_pool_t* pool, apr_off_t offset, apr_size_t length,
                 LinkPolicy linkPolicy);
std::vector<unsigned char> loadBytes(const std::string& path, apr_pool_t* pool, apr_off_t offset,
                                     apr_size_t length, LinkPolicy linkPolicy);

/// True when stat succeeds on the path (symbolic links followed).
bool exists(const std::string& path);

/// True when the file opens for reading; never throws for a missing or inaccessible file, and
/// never waits on a FIFO.
bool isReadable(const std::string& path, apr_pool_t* pool);

/// True when the path is a directory in which this process can create a file. Probes by
/// creating (exclusively, with a fresh random name, never through a link) and removing a
/// file. Never throws.
bool isDirectoryWritable(const std::string& directory);

/// The effective user id in decimal.
std::string effectiveUserIdText();

/// Makes sure the path is a directory only this user can change, for private files in a
/// directory others can write (a temporary directory): creates it 0700 when missing (its parent
/// must exist); an existing entry counts only when lstat shows a real directory (no link) owned
/// by the effective user and writable by neither group nor others. The path is checked in its
/// lexical normal form (normalPathForChecks): a trailing "/" or "." cannot lead through a link. 0
/// when usable, else the errno (EEXIST for an entry that fails the test). Never throws.
int ensurePrivateDirectory(const std::string& path);

// Writing

/// Writes the file atomically: to a new temporary file beside it (the path and six random
/// characters), flushed to disk, given the permissions and renamed over the target. Returns the
/// bytes written. On any failure the temporary file is removed and the target is untouched;
/// throws AprException naming the file(s), IllegalStateException for a short write.
apr_size_t save(const std::string& path, const unsigned char* data, std::size_t length,
                apr_pool_t* pool, apr_fileperms_t permissions, callback hook = nullptr);
apr_size_t save(const std::string& path, const char* data, std::size_t length, apr_pool_t* pool,
                apr_fileperms_t permissions, callback hook = nullptr);

/// Copies the content of the regular file `from` (anything else fails at once: EINVAL, EISDIR)
/// to `to`, created with the permissions (as narrowed by the umask;
/// APR_FPROT_FILE_SOURCE_PERMS: the source's) or truncated when it exists. The target must be
/// a regular file with a single link, reached without following a link in its last
/// component, so that nothing planted at its name is written through. A failure throws
/// AprException naming both files. The callback, when given, is called afterwards.
void copy(const std::string& from, const std::string& to, apr_fileperms_t permissions,
          apr_pool_t* pool, const CopyCallback& afterCopy = nullptr);

/// Sets the permissions, never through a symbolic link at the path; the result is ignored.
void setPermissions(const std::string& path, apr_fileperms_t permissions);

// Status

/// apr_stat for the wanted fields (APR_FINFO_MTIME, APR_FINFO_TYPE, ...); without
/// followLinks a symbolic link is described itself. Fields APR could not fill are accepted
/// (their bits stay clear); any other failure throws AprException naming the path.
FileInfo stat(const std::string& path, apr_pool_t* pool, bool followLinks, apr_int32_t wanted);

/// Opens a directory for listing, refusing one whose last component (in the lexical normal
/// form, normalPathForChecks) is a symbolic link.
/// True on success, with *directory set; false otherwise (nothing to close then).
bool openDirectory(const std::string& path, apr_pool_t* pool, apr_dir_t** directory);

} // namespace util::file
