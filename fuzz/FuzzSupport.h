#pragma once

// What several fuzz targets need: a log that takes every line, and scratch files for the
// readers of files.

#include <util/Log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzzsupport {

// Takes every line and looks at each byte of it, so that a line that is not a proper string
// shows.
class ReadingLog : public util::Log {
public:
    ReadingLog() : Log(LEVEL_FINEST) {}
    void log(const char* message, int, int) override { m_bytes += std::strlen(message); }

private:
    std::size_t m_bytes = 0;
};

// A new private directory below $TMPDIR (or /tmp) named after the target; aborts when it
// cannot be made.
inline std::string makeScratchDirectory(const char* target)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zq_fuzz_" +
                          target + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// Replaces the file's content (creating it private); aborts on any failure.
inline void writeFile(const std::string& path, std::string_view content)
{
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::abort();
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written <= 0) {
            std::abort();
        }
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

} // namespace fuzzsupport
