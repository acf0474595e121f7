#include <basics/fs/TempDirectory.h>

#include <basics/path/Path.h>
#include <basics/random/Random.h>
#include <util/Environment.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace basics::fs {

namespace {

constexpr char kProbeAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint64_t kAlphabetSize = sizeof kProbeAlphabet - 1;
constexpr int kProbeRandomLength = 25;

char probeCharacter(std::uint32_t half) noexcept
{
    return kProbeAlphabet[(static_cast<std::uint64_t>(half) * kAlphabetSize) >> 32];
}

// "<dir>/zq_tmp_" and random characters, two from each 64-bit draw.
std::string probeName(const std::string& directory)
{
    std::string name = directory + "/zq_tmp_";
    random::Generator& generator = random::threadGenerator();
    for (int i = 0; i < kProbeRandomLength; i += 2) {
        const std::uint64_t draw = generator.next();
        name += probeCharacter(static_cast<std::uint32_t>(draw));
        if (i + 1 < kProbeRandomLength) {
            name += probeCharacter(static_cast<std::uint32_t>(draw >> 32));
        }
    }
    return name;
}

// Creates a fresh probe file (never an existing file or a planted link), writes one
// character and removes it again.
bool isWritableDirectory(const std::string& directory)
{
    const std::string probe = probeName(directory);
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, "?", 1) == 1;
    const bool closed = ::close(fd) == 0;
    ::unlink(probe.c_str());
    return written && closed;
}

} // namespace

bool findTempDirectory(std::string& out)
{
    out.clear();
    for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = util::getenv(variable);
        // An empty value names no directory; as the empty path it would pass for the root.
        if (value == nullptr || *value == '\0') {
            continue;
        }
        const std::string directory(value);
        if (isWritableDirectory(directory)) {
            out = path::normalize(directory);
            return true;
        }
    }
    for (const char* directory : {"/tmp", "/var/tmp", "/usr/tmp", "/tmp"}) {
        if (isWritableDirectory(directory)) {
            out = path::normalize(directory);
            return true;
        }
    }
    return false;
}

} // namespace basics::fs
