#pragma once

// Whether the files of a directory can be taken as this user's own: caches the agent reads back
// must not be something another local user planted, or a directory another user created first.

#include <string>

namespace util::file {

enum class DirectoryTrust {
    /// Nothing at the path (or the path is empty): nothing to read, nothing planted.
    ABSENT,
    /// A real directory whose files only this user or root can have written.
    TRUSTED,
    /// Something else: a link, a file, or a directory that others can change.
    UNTRUSTED,
};

struct DirectoryTrustCheck {
    DirectoryTrust trust = DirectoryTrust::ABSENT;
    /// For UNTRUSTED, what failed, naming the path ("'/x' is writable by group or others").
    std::string reason;

    bool trusted() const noexcept { return trust == DirectoryTrust::TRUSTED; }
    bool untrusted() const noexcept { return trust == DirectoryTrust::UNTRUSTED; }
};

/// Checks `directory` and the chain of directories above it with lstat, in the lexical normal
/// form (normalPathForChecks; a relative path is taken from the working directory) and again
/// along its resolved form when a directory above it is a link:
/// - the directory itself must be a real directory (not a link), owned by the effective user
///   or root, and writable by neither group nor others;
/// - every directory above it must be owned by the effective user or root and writable by
///   neither group nor others unless its sticky bit is set (as /tmp: others may add entries
///   but cannot replace ours); a link above it must be owned by the effective user or root.
/// ABSENT when the directory does not exist (ENOENT, ENOTDIR). Never throws but std::bad_alloc.
DirectoryTrustCheck checkTrustedDirectory(const std::string& directory);

} // namespace util::file
