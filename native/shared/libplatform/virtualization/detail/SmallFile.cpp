#include <virtualization/detail/SmallFile.h>

#include <util/file/Descriptor.h>
#include <util/file/OpenNoFollow.h>

#include <cerrno>

#include <unistd.h>

namespace virtualization::detail {

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes)
{
    const util::file::Descriptor fd(util::file::openFileNoFollow(path));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            return text;
        }
        if (static_cast<std::size_t>(got) > maxBytes - text.size()) {
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace virtualization::detail
