#include <util/file/OpenNoFollow.h>

#include <util/file/Descriptor.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace util::file {

namespace {

// Keeps a descriptor opened with O_NONBLOCK only when it is a regular file with a single link,
// and makes its reads block as usual; otherwise closes it (errno EISDIR, EINVAL or EMLINK).
int keepSingleRegularFile(int fd)
{
    Descriptor file(fd);
    if (file.get() < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (info.st_nlink > 1) {
        errno = EMLINK;
        return -1;
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
    }
    return file.release();
}

// Opens `relative` below the open directory without following a link anywhere on the way.
int openRelativeNoFollow(Descriptor& directory, const std::filesystem::path& relative)
{
    if (relative.empty() || relative.is_absolute()) {
        errno = EINVAL;
        return -1;
    }
    auto component = relative.begin();
    auto last = std::prev(relative.end());
    for (; component != last; ++component) {
        if (component->empty() || *component == ".") {
            continue; // "a//b" or "a/./b"
        }
        const int next = ::openat(directory.get(), component->c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return -1;
        }
        directory.reset(next);
    }
    // O_NONBLOCK: opening a FIFO planted at the path would wait for a writer for ever.
    return keepSingleRegularFile(
        ::openat(directory.get(), last->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

} // namespace

int openNoFollow(const std::filesystem::path& path)
{
    const char* start = path.has_root_directory() ? "/" : ".";
    Descriptor directory(::open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return -1;
    }
    return openRelativeNoFollow(directory, path.relative_path());
}

int openFileNoFollow(const std::string& path)
{
    return keepSingleRegularFile(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int openFileBeneath(const std::string& path, std::size_t trustedLength)
{
    if (trustedLength == 0 || trustedLength >= path.size() || path[trustedLength] != '/') {
        return openFileNoFollow(path);
    }
    Descriptor directory(
        ::open(path.substr(0, trustedLength).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return -1;
    }
    const std::size_t below = path.find_first_not_of('/', trustedLength);
    const std::filesystem::path relative(below == std::string::npos ? "" : path.substr(below));
    for (const auto& component : relative) {
        if (component == "..") {
            errno = EINVAL; // would climb out of the folder vouched for
            return -1;
        }
    }
    return openRelativeNoFollow(directory, relative);
}

} // namespace util::file
