#include <instrumentation/core/ListeningSockets.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

namespace instrumentation::core {

namespace {

/// The descriptor numbers listed in the directory; empty when it cannot be read.
std::vector<int> listedDescriptors(const std::string& directory)
{
    std::vector<int> descriptors;
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
        return descriptors;
    }
    DIR* listing = ::fdopendir(directoryFd);
    if (listing == nullptr) {
        ::close(directoryFd);
        return descriptors;
    }
    // Collected first, so that closing cannot disturb the listing.
    while (const dirent* entry = ::readdir(listing)) {
        try {
            const int fd = std::stoi(entry->d_name);
            if (fd != directoryFd) {
                descriptors.push_back(fd);
            }
        } catch (const std::exception&) {
            // "." and "..", or a name out of range: not a descriptor.
        }
    }
    ::closedir(listing);
    return descriptors;
}

bool isListeningSocket(int fd) noexcept
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 &&
           accepting != 0;
}

} // namespace

void closeListeningSockets() noexcept
{
    try {
        const std::string directory = "/proc/" + std::to_string(::getpid()) + "/fd";
        for (const int fd : listedDescriptors(directory)) {
            if (isListeningSocket(fd)) {
                ::close(fd);
            }
        }
    } catch (...) {
        // Out of memory for the listing: the process keeps what it inherited.
    }
}

} // namespace instrumentation::core
