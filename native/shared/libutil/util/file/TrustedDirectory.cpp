/*
 * Judges by owners and mode bits whether users other than the effective one and root could change
 * a directory or swap it for another, and names the path at fault when it refuses.
 * checkTrustedDirectory makes the path absolute and normal, tests the directory itself, then walks
 * its ancestors. If a link turned up among them, the ancestors of the resolved path are walked
 * too.
 */
#include <util/file/TrustedDirectory.h>

#include <util/Result.h>
#include <util/file/FileMode.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace util::file {

namespace {

DirectoryTrustCheck distrust(const std::string& path, const std::string& what)
{
    return {DirectoryTrust::UNTRUSTED, "'" + path + "' " + what};
}

bool ownedByUs(const struct stat& status) noexcept
{
    // Root counts as well, since it can change anything whoever owns it.
    return status.st_uid == ::geteuid() || status.st_uid == 0;
}

std::string ownerText(const struct stat& status)
{
    return "is owned by user " + std::to_string(status.st_uid);
}

/// The directories above `path` (absolute, normal form), from "/" down to its parent.
/// Links among them are allowed when they are ours; `sawLink` tells whether there was one.
std::optional<DirectoryTrustCheck> checkAncestors(const std::string& path, bool& sawLink)
{
    // For "/a/b" this visits "/" and "/a"; the search then finds no further slash, so the path
    // itself is left to the caller.
    for (std::size_t slash = 0; slash != std::string::npos && slash < path.size();
         slash = path.find('/', slash + 1)) {
        const std::string ancestor = slash == 0 ? std::string("/") : path.substr(0, slash);
        struct stat status {};
        if (::lstat(ancestor.c_str(), &status) != 0) {
            return distrust(ancestor, "cannot be examined: " + util::errorNumberText(errno));
        }
        if (!ownedByUs(status)) {
            return distrust(ancestor, ownerText(status));
        }
        // A link's own mode bits do not tell who may replace it, so only its owner is judged here;
        // sawLink makes the caller check where it leads.
        if (S_ISLNK(status.st_mode)) {
            sawLink = true;
            continue;
        }
        // Mode 1777 passes, because the sticky bit keeps users from renaming or removing entries
        // they do not own; mode 0777 fails.
        if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
            return distrust(ancestor, "is writable by group or others");
        }
    }
    return std::nullopt;
}

} // namespace

DirectoryTrustCheck checkTrustedDirectory(const std::string& directory)
{
    if (directory.empty()) {
        return {};
    }
    std::string path = directory;
    if (path.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            return distrust(directory, "cannot be located: " + util::errorNumberText(errno));
        }
        path = std::string(cwd) + "/" + path;
    }
    // "link/." would make lstat describe the link's target.
    path = normalPathForChecks(path);

    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // A directory that does not exist gives the default result, as the empty path does, and
        // its ancestors are not examined.
        if (errno == ENOENT || errno == ENOTDIR) {
            return {};
        }
        return distrust(path, "cannot be examined: " + util::errorNumberText(errno));
    }
    if (S_ISLNK(status.st_mode)) {
        return distrust(path, "is a symbolic link");
    }
    if (!S_ISDIR(status.st_mode)) {
        return distrust(path, "is not a directory");
    }
    if (!ownedByUs(status)) {
        return distrust(path, ownerText(status));
    }
    // Unlike for ancestors, the sticky bit is no excuse: with 1777 others could still add entries
    // here.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return distrust(path, "is writable by group or others");
    }

    bool sawLink = false;
    if (auto failed = checkAncestors(path, sawLink)) {
        return *failed;
    }
    if (sawLink) {
        // A link above decides where the directory really is: that chain counts as well.
        const std::unique_ptr<char, decltype(&std::free)> resolved(
            ::realpath(path.c_str(), nullptr), &std::free);
        if (resolved == nullptr) {
            return distrust(path, "cannot be resolved: " + util::errorNumberText(errno));
        }
        bool linkAgain = false;
        if (auto failed = checkAncestors(resolved.get(), linkAgain)) {
            return *failed;
        }
        // realpath returns a path free of links, so one seen now appeared after the resolution.
        if (linkAgain) {
            return distrust(resolved.get(), "changed while it was checked");
        }
    }
    return {DirectoryTrust::TRUSTED, {}};
}

} // namespace util::file
