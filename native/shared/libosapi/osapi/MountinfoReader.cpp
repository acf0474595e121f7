/*
 * Finds where block devices are mounted by matching them against the mount table of process 1 and
 * the list of active swap devices. read() fills m_entries and m_swaps line by line, logging and
 * skipping lines that do not parse. assignMountPoint then only looks things up: first by device
 * number, then by device path, and last among the swaps. Before read() both collections are empty,
 * so no device would get a mount point.
 */
#include <osapi/MountinfoReader.h>

#include <osapi/FileReader.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <sys/stat.h>

namespace osapi {

MountinfoReader::MountinfoReader(util::Log* log, std::string procRoot)
    : m_log(log), m_procRoot(std::move(procRoot))
{
}

void MountinfoReader::logResult(const util::Result& result) const
{
    // The test comes first so that the text is not built when debug logging is off.
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, "{}", result.toString());
    }
}

util::Result MountinfoReader::read()
{
    // Cleared first, so a repeated read replaces the old state and a failed one leaves no stale
    // mounts behind.
    m_entries.clear();
    m_swaps.clear();
    const util::Result mountinfo = readMountinfo(m_procRoot + "1/mountinfo");
    if (!mountinfo.isSuccess()) {
        logResult(mountinfo);
    }
    const util::Result swaps = readSwaps(m_procRoot + "swaps");
    if (!swaps.isSuccess()) {
        logResult(swaps);
        // One source is enough: a failure of the other is only logged, and its collection stays
        // empty.
        if (!mountinfo.isSuccess()) {
            return util::Result("MountinfoReader: reading mountpoints information failed");
        }
    }
    return {};
}

util::Result MountinfoReader::readLines(const std::string& path, bool skipFirst,
                                        std::vector<std::string>& lines)
{
    try {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            return util::Result(fmt::format("MountinfoReader: File '{}' does not exist", path));
        }
        // Opened close-on-exec, and only as a regular file: a FIFO put in its place must not
        // block the reading thread.
        FileReader reader;
        std::vector<char> bytes;
        // Reset so that a failure that does not set errno is not reported with the code of some
        // earlier call.
        errno = 0;
        if (!reader.open(path).isSuccess() || !reader.read(bytes).isSuccess()) {
            return util::Result::fromErrno(
                fmt::format("MountinfoReader: Could not open file '{}'", path));
        }
        std::size_t start = 0;
        bool first = true;
        // Splits at line feeds. "a\nb\n" gives two lines and no empty third one, and a last line
        // without a line feed is kept. An empty line in between is kept as an empty string, which
        // the line parsers then refuse.
        while (start < bytes.size()) {
            std::size_t end = start;
            while (end < bytes.size() && bytes[end] != '\n') {
                ++end;
            }
            if (!(first && skipFirst)) {
                lines.emplace_back(bytes.data() + start, end - start);
            }
            first = false;
            start = end + 1;
        }
    } catch (const std::exception& e) {
        return util::Result(
            fmt::format("MountinfoReader: cannot read file '{}', Exception: {}", path, e.what()));
    }
    return {};
}

util::Result MountinfoReader::readMountinfo(const std::string& path)
{
    std::vector<std::string> lines;
    if (util::Result result = readLines(path, false, lines); !result.isSuccess()) {
        return result;
    }
    for (const std::string& line : lines) {
        MountinfoEntry entry;
        // A bad line costs only itself; the remaining mounts are still usable.
        if (const util::Result result = parseLine(line, entry); !result.isSuccess()) {
            logResult(result);
            continue;
        }
        m_entries.push_back(std::move(entry));
    }
    return {};
}

util::Result MountinfoReader::readSwaps(const std::string& path)
{
    std::vector<std::string> lines;
    // The first line of the swaps file holds column headings, so it is skipped.
    if (util::Result result = readLines(path, true, lines); !result.isSuccess()) {
        return result;
    }
    for (const std::string& line : lines) {
        std::string device;
        if (const util::Result result = parseSwapLine(line, device); !result.isSuccess()) {
            logResult(result);
            continue;
        }
        m_swaps.insert(std::move(device));
    }
    return {};
}

// The fields up to the mount point have fixed places, but a varying number of optional fields
// follows, ended by "-". In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" the dash is token 7, so
// separator becomes 8: token 8 is the type and token 9 the source.
util::Result MountinfoReader::parseLine(const std::string& line, MountinfoEntry& entry)
{
    entry = {};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = line.find_first_of(" \t", start);
        // Each separator ends a token, so two in a row give an empty one. Merging them would shift
        // the positions the loop below counts on.
        tokens.emplace_back(line, start, at == std::string::npos ? std::string::npos : at - start);
        if (at == std::string::npos) {
            break;
        }
        start = at + 1;
    }
    const auto invalid = [&line] {
        return util::Result(
            fmt::format("MountinfoReader: invalid mountinfo line format. Line: '{}' ", line));
    };
    if (tokens.size() < 5) {
        return invalid();
    }
    std::size_t separator = std::string::npos;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (i == 2) {
            if (token.empty() || token.find(':') == std::string::npos) {
                // Resets the entry, so a caller never sees one that is half filled.
                entry = {};
                return invalid();
            }
            entry.device = token;
        } else if (i == 3) {
            entry.root = token;
        } else if (i == 4) {
            // Only the first dash counts; a source that is itself "-" is still taken as the
            // source.
            entry.mountPoint = token;
        } else if (token == "-" && separator == std::string::npos) {
            separator = i + 1;
        } else if (separator != std::string::npos && i == separator) {
            entry.fileSystemType = token;
        } else if (separator != std::string::npos && i == separator + 1) {
            entry.source = token;
        }
    }
    return {};
}

util::Result MountinfoReader::parseSwapLine(const std::string& line, std::string& device)
{
    // The device is everything before the first blank: "/dev/sda3 partition 8388604 0 -2" gives
    // "/dev/sda3". A line without any blank is refused and leaves device empty.
    const std::size_t at = line.find_first_of(" \t");
    if (at == std::string::npos) {
        device.clear();
        return util::Result(
            fmt::format("MountinfoReader: invalid swap line format. Line: '{}' ", line));
    }
    device = line.substr(0, at);
    return {};
}

namespace {

// Builds the same "major:minor" text as mountinfo, such as "8:2", so that keys compare as plain
// strings.
std::string numberKey(const info::DiskDevice& device)
{
    return std::to_string(device.major) + ":" + std::to_string(device.minor);
}

void takeMount(info::DiskDevice& device, const MountinfoEntry& entry)
{
    device.mountPoint = entry.mountPoint;
    // A type name that is not recognised does not fail the lookup; the mount is kept with an
    // unknown type.
    device.fileSystemType =
        fileSystemTypeFromText(entry.fileSystemType).value_or(FileSystemType::unknown);
}

} // namespace

// Searches from the last entry back, so the latest mount wins. A mount of the file system's own
// root is preferred over a mount of one of its directories: with "/" at /a and later "/sub" at /b,
// the result is /a. Without a match the device is left untouched.
bool MountinfoReader::findMountPoint(info::DiskDevice& device, bool byPath) const
{
    const std::string key = byPath ? device.devicePath : numberKey(device);
    const MountinfoEntry* firstMatch = nullptr;
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if ((byPath ? it->source : it->device) != key) {
            continue;
        }
        if (it->root == "/") {
            takeMount(device, *it);
            return true;
        }
        if (firstMatch == nullptr) {
            // Only the first candidate met is kept, which is the latest in the file. The pointer
            // stays valid because m_entries does not change here.
            firstMatch = &*it;
        }
    }
    if (firstMatch == nullptr) {
        return false;
    }
    takeMount(device, *firstMatch);
    return true;
}

// Needs the main mount point to be set already, because that is how it is left out. A root of "/"
// marks a further full mount, anything else a bind mount of a directory.
void MountinfoReader::collectOtherMountPoints(info::DiskDevice& device) const
{
    const std::string key = numberKey(device);
    for (const MountinfoEntry& entry : m_entries) {
        const bool same = entry.device == key ||
                          (!device.devicePath.empty() && entry.source == device.devicePath);
        if (!same || entry.mountPoint == device.mountPoint) {
            continue;
        }
        (entry.root == "/" ? device.otherMountPoints : device.bindMountPoints)
            .insert(entry.mountPoint);
    }
}

bool MountinfoReader::isSwap(const info::DiskDevice& device) const
{
    // Also rules out devices without a path, which cannot be matched to a swap entry.
    return !device.devicePath.empty() && m_swaps.count(device.devicePath) != 0;
}

void MountinfoReader::assignMountPoint(info::DiskDevice& device) const
{
    // The number is tried first. File systems such as btrfs show a device number of their own in
    // mountinfo, so the source path is the second try.
    if (!findMountPoint(device, false) && !device.devicePath.empty()) {
        findMountPoint(device, true);
    }
    if (!device.mountPoint.empty()) {
        // Swap is considered only for a device without a mount point, so the marker never replaces
        // a real one.
        collectOtherMountPoints(device);
    } else if (isSwap(device)) {
        device.mountPoint = "[SWAP]";
        device.fileSystemType = FileSystemType::swap;
    }
}

} // namespace osapi
