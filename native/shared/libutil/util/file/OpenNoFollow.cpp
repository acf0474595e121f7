#include <util/file/OpenNoFollow.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util::file {

namespace {

// Closes the descriptor it holds when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return m_fd; }
    void reset(int fd) noexcept
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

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
    Descriptor file(
        ::openat(directory.get(), last->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
    // Reads of the regular file block as usual.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
    }
    return file.release();
}

} // namespace util::file
