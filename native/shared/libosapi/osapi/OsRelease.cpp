/*
 * Supplies texts and figures about the system: a one-line description of the distribution, the
 * word size of a machine name, a load average and printable time points. readOsDescription asks
 * readDescription, which tries the known release files in a fixed order, then tidies the text and
 * copies it into the caller's buffer. The other functions are plain conversions that share no
 * state with it; the two time functions differ only in the flag they pass to timePointText.
 */
#include <osapi/OsRelease.h>

#include <osapi/ReaderRoutines.h>

#include <basics/time/Timestamp.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace osapi {

namespace {

/// Cuts `chars` from both ends and every inner run of them to its first character.
std::string squeeze(std::string_view text, std::string_view chars)
{
    const std::size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) {
        return {};
    }
    // At least one character outside the set exists here, so the search from the end cannot fail.
    text = text.substr(first, text.find_last_not_of(chars) - first + 1);
    std::string out;
    out.reserve(text.size());
    // True while the previous character was in the set, so only the first of a run is copied. With
    // tab, quote and blank as the set, "a", tab, blank, "b" keeps the tab and drops the blank.
    bool inRun = false;
    for (const char c : text) {
        const bool member = chars.find(c) != std::string_view::npos;
        if (!member || !inRun) {
            out.push_back(c);
        }
        inRun = member;
    }
    return out;
}

bool exists(const std::string& path) noexcept
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

bool startsWithOsRelease(std::string_view line, std::string_view prefix) noexcept
{
    // substr shortens the length for a line shorter than the prefix, so such a line simply does
    // not match.
    return line.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view QUOTES_AND_NEWLINES = "\"\n";

// /etc/os-release is commonly a symbolic link (to /usr/lib/os-release): it is opened
// following links, as every program that reads it does.
util::Result readOsRelease(const std::string& path, std::string& description)
{
    std::ifstream in(path);
    if (!in.is_open() || in.fail()) {
        return util::Result(std::string("unable to read /etc/os-release"));
    }
    std::string name;
    std::string version;
    std::string versionId;
    std::string line;
    // Ends as soon as name and version are both known. VERSION_ID does not end the loop, since a
    // VERSION line may still follow and is preferred.
    while ((name.empty() || version.empty()) && std::getline(in, line)) {
        // The key must start the line, so PRETTY_NAME= is not taken for NAME=. The numbers given
        // to substr are the lengths of the keys: 5, 8 and 11.
        if (startsWithOsRelease(line, "NAME=")) {
            name = squeeze(std::string_view(line).substr(5), QUOTES_AND_NEWLINES);
        } else if (startsWithOsRelease(line, "VERSION=")) {
            version = squeeze(std::string_view(line).substr(8), QUOTES_AND_NEWLINES);
        } else if (line.size() > 10 && startsWithOsRelease(line, "VERSION_ID=")) {
            versionId = squeeze(std::string_view(line).substr(11), QUOTES_AND_NEWLINES);
        }
    }
    // Reaching the end of the file sets only the eof and fail bits, so bad() singles out a real
    // read error.
    if (in.bad()) {
        return util::Result(std::string("unable to read /etc/os-release"));
    }
    description = name;
    // NAME="Debian GNU/Linux" with VERSION="12 (bookworm)" gives "Debian GNU/Linux 12 (bookworm)".
    // Without a VERSION the id is appended, and without either the name stands alone.
    if (!version.empty()) {
        description += " " + version;
    } else if (!versionId.empty()) {
        description += " " + versionId;
    }
    return {};
}

util::Result readLsbRelease(const std::string& path, std::string& description)
{
    std::ifstream in(path);
    if (!in.is_open() || in.fail()) {
        return util::Result(std::string("unable to read /etc/lsb-release"));
    }
    constexpr std::string_view PREFIX = "DISTRIB_DESCRIPTION=";
    std::string line;
    while (std::getline(in, line)) {
        if (startsWithOsRelease(line, PREFIX)) {
            description =
                squeeze(std::string_view(line).substr(PREFIX.size()), QUOTES_AND_NEWLINES);
            // An empty value does not end the search; a later line with the same key may still
            // supply a text.
            if (!description.empty()) {
                break;
            }
        }
    }
    if (in.bad()) {
        description.clear();
        return util::Result(std::string("unable to read /etc/lsb-release"));
    }
    return {};
}

// The first file that exists decides. If os-release, lsb-release or debian_version exists but
// cannot be read, its error is returned and no later file is tried. An empty description with a
// success result means that nothing was found. The root is joined to the names as it stands, so it
// has to end in a slash.
util::Result readDescription(std::string_view etcRoot, std::string& description)
{
    const std::string root(etcRoot);
    if (const std::string path = root + "os-release"; exists(path)) {
        return readOsRelease(path, description);
    }
    if (const std::string path = root + "lsb-release"; exists(path)) {
        return readLsbRelease(path, description);
    }
    char line[256];
    if (const std::string path = root + "debian_version"; exists(path)) {
        if (!readFirstLine(path.c_str(), line, sizeof line)) {
            return util::Result(std::string("unable to read /etc/debian_version"));
        }
        // The line end stays: callers have always seen it.
        description = std::string("Debian ") + line;
        return {};
    }
    // Here a file that cannot be read is passed over, unlike those above. The first readable one
    // wins, so the order matters where several exist.
    for (const char* file : {"system-release", "oracle-release", "redhat-release", "centos-release",
                             "SuSE-release", "arch-release", "gentoo-release", "fedora-release"}) {
        const std::string path = root + file;
        if (exists(path) && readFirstLine(path.c_str(), line, sizeof line)) {
            description = line;
            break;
        }
    }
    return {};
}

std::string nanosecondsText(std::int64_t nanoseconds)
{
    return fmt::format("{}ns", nanoseconds);
}

std::string timePointText(std::chrono::system_clock::time_point point, bool microseconds)
{
    const std::int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
    // Times before the epoch are written as a bare count, such as "-5ns", and are not passed to
    // the formatter.
    if (nanoseconds < 0) {
        return nanosecondsText(nanoseconds);
    }
    constexpr std::int64_t SECOND = 1'000'000'000;
    // Division and remainder work from left to right: 1234567890 ns is second 1 and 234567890 /
    // 1000 = 234567 microseconds. The variant in seconds drops the fraction and does not round.
    std::string text =
        microseconds
            ? basics::time::formatTimestamp(nanoseconds / SECOND, nanoseconds % SECOND / 1000,
                                            1'000'000, basics::time::TIMESTAMP_WITH_ZONE)
            : basics::time::formatTimestamp(nanoseconds / SECOND, 0, 1,
                                            basics::time::TIMESTAMP_WITH_ZONE);
    // An empty text means the formatter gave no result, so the count in nanoseconds stands in and
    // the caller still gets something to print.
    return text.empty() ? nanosecondsText(nanoseconds) : text;
}

} // namespace

util::Result readOsDescription(char* buffer, std::size_t size, std::string_view etcRoot)
{
    if (buffer == nullptr) {
        return util::Result(std::string("Uninitialized buffer"));
    }
    if (size == 0) {
        return util::Result(std::string("Invalid buffer size"));
    }
    // Terminated before any file is read, so the caller has a valid empty string even when an
    // error is returned.
    buffer[0] = '\0';
    std::string description;
    if (util::Result result = readDescription(etcRoot, description); result.isError()) {
        return result;
    }
    // Fills the buffer and still returns an error, so a caller that ignores the result has a
    // usable name. The text is cut to fit with its terminator: a size of 4 gives "Lin".
    if (description.empty()) {
        constexpr std::string_view NO_DISTRIBUTION = "Linux";
        const std::size_t length = std::min(NO_DISTRIBUTION.size(), size - 1);
        std::memcpy(buffer, NO_DISTRIBUTION.data(), length);
        buffer[length] = '\0';
        return util::Result(std::string("unable to get os distribution info"));
    }
    // The set has no line feed, so one that readDescription left in the text stays.
    const std::string text = "Linux - " + squeeze(description, "\t\" ");
    if (text.size() < size) {
        // The extra byte is the terminator, which is why the size test is strict.
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    }
    return {};
}

// The whole name has to match, so "x86_64" gives 64, while "i686" and any name not listed give 32.
std::int32_t bitnessOfMachine(std::string_view machine) noexcept
{
    for (const std::string_view wide : {"x86_64", "ppc64", "ppc64le", "s390x", "aarch64"}) {
        if (machine == wide) {
            return 64;
        }
    }
    return 32;
}

// The kernel's sysinfo reports loads as integers scaled by 65536, so 98304 stands for 1.5.
float loadFromFixedPoint(unsigned long load) noexcept
{
    return static_cast<float>(load) * (1.0F / 65536.0F);
}

std::string timePointSecondsText(std::chrono::system_clock::time_point point)
{
    return timePointText(point, false);
}

std::string timePointMicrosecondsText(std::chrono::system_clock::time_point point)
{
    return timePointText(point, true);
}

} // namespace osapi
