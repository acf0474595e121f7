#include <osapi/detail/RegularFile.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osapi::detail {

int openRegularFile(const char* path) noexcept
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

ssize_t readFully(int fd, char* buffer, std::size_t length) noexcept
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

ssize_t readSmallFile(const char* path, char* buffer, std::size_t capacity) noexcept
{
    const int fd = openRegularFile(path);
    if (fd < 0) {
        return -1;
    }
    const ssize_t length = readFully(fd, buffer, capacity);
    const int error = errno;
    ::close(fd);
    errno = error;
    return length;
}

} // namespace osapi::detail
