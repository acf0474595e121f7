#include <util/file/FileMode.h>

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

namespace {

// The path without trailing "/", which would make the system follow a link in the last
// component. False when no copy could be made.
bool withoutTrailingSlash(const std::string& path, std::string& target) noexcept
{
    try {
        target = path;
    } catch (...) {
        return false;
    }
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    return true;
}

} // namespace

int setModeNoFollow(const std::string& path, mode_t mode) noexcept
{
    std::string target;
    if (!withoutTrailingSlash(path, target)) {
        return ENOMEM;
    }
    return ::fchmodat(AT_FDCWD, target.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int setDirectoryMode(const std::string& path, mode_t mode) noexcept
{
    std::string target;
    if (!withoutTrailingSlash(path, target)) {
        return ENOMEM;
    }
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const int result = ::fchmod(fd, mode) == 0 ? 0 : errno;
        ::close(fd);
        return result;
    }
    if (errno != EACCES) {
        return errno;
    }
    // A directory that its owner may not read cannot be opened.
    return ::fchmodat(AT_FDCWD, target.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

} // namespace util::file
