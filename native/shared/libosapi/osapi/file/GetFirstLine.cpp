#include <osapi/file/GetFirstLine.h>

#include <osapi/detail/RegularFile.h>

#include <fmt/format.h>

#include <cerrno>
#include <unistd.h>

namespace osapi::file {

util::Result getFirstLine(std::string_view operation, const std::filesystem::path& path,
                          std::string& out)
{
    out.clear();
    const int fd = detail::openRegularFile(path.c_str());
    if (fd < 0) {
        const int error = errno;
        return util::Result(error, std::system_category(),
                            fmt::format("{}: could not open '{}'", operation, path.string()));
    }
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            out.clear();
            return util::Result(error, std::system_category(),
                                fmt::format("{}: could not read '{}'", operation, path.string()));
        }
        if (got == 0) {
            break;
        }
        const std::string_view chunk(buffer, static_cast<std::size_t>(got));
        const std::size_t newline = chunk.find('\n');
        out.append(chunk.substr(0, newline));
        if (newline != std::string_view::npos) {
            break;
        }
    }
    ::close(fd);
    return {};
}

} // namespace osapi::file
