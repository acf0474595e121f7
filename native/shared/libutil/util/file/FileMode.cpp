#include <util/file/FileMode.h>

#include <util/file/Descriptor.h>

#include <basics/path/Path.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util::file {

mode_t toMode(apr_fileperms_t permissions) noexcept
{
    mode_t mode = static_cast<mode_t>(((permissions & 0x700) >> 2) | ((permissions & 0x070) >> 1) |
                                      (permissions & 0x007));
    if ((permissions & APR_FPROT_USETID) != 0) {
        mode |= S_ISUID;
    }
    if ((permissions & APR_FPROT_GSETID) != 0) {
        mode |= S_ISGID;
    }
    if ((permissions & APR_FPROT_WSTICKY) != 0) {
        mode |= S_ISVTX;
    }
    return mode;
}

std::string normalPathForChecks(const std::string& path)
{
    std::string collapsed;
    collapsed.reserve(path.size());
    for (const char c : path) {
        if (c != '/' || collapsed.empty() || collapsed.back() != '/') {
            collapsed.push_back(c);
        }
    }
    while (collapsed.size() > 1 && collapsed.back() == '/') {
        collapsed.pop_back();
    }
    return basics::path::resolveDots(collapsed);
}

namespace {

// Sets the mode of the directory `name` in the open directory `parentFd` through its own
// descriptor, never following a link there; 0 or the errno. With `directoryFd`, hands out a
// descriptor of it.
int setModeAt(int parentFd, const char* name, mode_t mode, int* directoryFd) noexcept
{
    Descriptor directory(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() >= 0) {
        if (::fchmod(directory.get(), mode) != 0) {
            return errno;
        }
    } else {
        if (errno != EACCES) {
            return errno;
        }
        // A directory that its owner may not read cannot be opened for reading.
        if (::fchmodat(parentFd, name, mode, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
        if (directoryFd != nullptr) {
            Descriptor path(
                ::openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (path.get() < 0) {
                return errno;
            }
            *directoryFd = path.release();
        }
        return 0;
    }
    if (directoryFd != nullptr) {
        *directoryFd = directory.release();
    }
    return 0;
}

// The normal form split into its parent directory (opened, links on the way followed as named)
// and its last component. -1 with errno when the parent cannot be opened or the path has no
// last component of its own (the root).
int openParent(const std::string& normal, std::string& name) noexcept
{
    try {
        const std::size_t slash = normal.rfind('/');
        if (slash == std::string::npos) {
            name = normal;
            return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        name = normal.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return -1;
        }
        const std::string parent = slash == 0 ? std::string("/") : normal.substr(0, slash);
        return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace

int setModeNoFollow(const std::string& path, mode_t mode) noexcept
{
    try {
        const std::string target = normalPathForChecks(path);
        return ::fchmodat(AT_FDCWD, target.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    } catch (...) {
        return ENOMEM;
    }
}

int setDirectoryMode(const std::string& path, mode_t mode) noexcept
{
    try {
        const std::string normal = normalPathForChecks(path);
        if (normal == "/") {
            // The root has no parent to hold on to, and is no link.
            const Descriptor root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return root.get() >= 0 && ::fchmod(root.get(), mode) == 0 ? 0 : errno;
        }
        std::string name;
        const Descriptor parent(openParent(normal, name));
        if (parent.get() < 0) {
            return errno;
        }
        return setModeAt(parent.get(), name.c_str(), mode, nullptr);
    } catch (...) {
        return ENOMEM;
    }
}

int makeDirectoryAt(int parentFd, const char* name, mode_t mode, int* directoryFd) noexcept
{
    if (::mkdirat(parentFd, name, mode) != 0) {
        return errno;
    }
    // mkdirat applied the umask: the exact mode goes through the new directory's descriptor.
    return setModeAt(parentFd, name, mode, directoryFd);
}

} // namespace util::file
