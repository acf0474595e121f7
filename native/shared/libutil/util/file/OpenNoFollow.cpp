#include <util/file/OpenNoFollow.h>

#include <util/file/Descriptor.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

} // namespace

int openNoFollow(const std::filesystem::path& path)
{
    const char* start = path.has_root_directory() ? "/" : ".";
    Descriptor directory(::open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        return -1;
    }
    const std::filesystem::path relative = path.relative_path();
    if (relative.empty()) {
        return -1;
    }
    auto component = relative.begin();
    auto last = std::prev(relative.end());
    for (; component != last; ++component) {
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

int openFileNoFollow(const std::string& path)
{
    return keepSingleRegularFile(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

} // namespace util::file
