/*
 * Builds a map of the machine's block devices from sysfs, udev data and mount information, and
 * fills in their space and I/O figures. list() reads each device it keeps, then its partitions,
 * and assigns mount points once the map is complete. stats() works on such a map afterwards, since
 * it needs the mount points, device numbers and kernel names found there. The small readers return
 * a Result that the device-level methods log at debug level and pass over, so one unreadable
 * attribute does not end the listing. Gathered data lives in the caller's map, not in the object.
 */
#include <osapi/DiskDeviceReader.h>

#include <osapi/FileReader.h>
#include <osapi/MountinfoReader.h>
#include <osapi/ReaderRoutines.h>
#include <osapi/StringList.h>
#include <osapi/file/GetFirstLine.h>
#include <util/ErrorText.h>
#include <util/Log.h>

#include <basics/string/Unsigned.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <locale>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace osapi {

namespace fs = std::filesystem;

namespace {

bool startsWith(const std::string& text, std::string_view prefix)
{
    // compare() clamps the length to the text, so a text shorter than the prefix is simply unequal
    // and nothing is thrown.
    return text.compare(0, prefix.size(), prefix) == 0;
}

/// A directory's iteration. A directory that cannot be opened throws with the text that
/// directory_iterator's own exception has, its error's words read from the C library's table:
/// libstdc++ makes that text with strerror_r, under the locale lock that a child forked
/// meanwhile would inherit held (a host without /sys/block/ fails so at every listing).
fs::directory_iterator openDirectory(const std::string& dir)
{
    std::error_code error;
    fs::directory_iterator iteration(dir, error);
    if (error) {
        throw std::runtime_error(
            fmt::format("filesystem error: directory iterator cannot open directory: {} [{}]",
                        util::errorCodeText(error), dir));
    }
    return iteration;
}

/// Names of the entries that are links or (after following links) directories; throws like
/// openDirectory.
std::vector<std::string> linkOrDirectoryEntries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : openDirectory(dir)) {
        std::error_code error;
        // The error_code overloads do not throw for an entry that vanishes meanwhile; it is just
        // not listed. A link counts even if its target is gone.
        if (entry.is_symlink(error) || entry.is_directory(error)) {
            names.push_back(entry.path().filename().string());
        }
    }
    return names;
}

// A directory that cannot be opened yields the end iterator as well, so a missing or unreadable
// one counts as empty.
bool isEmptyDirectory(const std::string& dir)
{
    std::error_code error;
    return fs::directory_iterator(dir, error) == fs::directory_iterator();
}

} // namespace

DiskDeviceReader::DiskDeviceReader(util::Log* log, Roots roots)
    : m_log(log), m_roots(std::move(roots))
{
}

void DiskDeviceReader::logResult(const util::Result& result) const
{
    if (!result.isSuccess() && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG, "{}", result.toString());
    }
}

// Reads the first line of a file, without trailing whitespace. The stat call tells a missing file
// apart from one that cannot be read. Clearing text first matters to callers such as readSerial(),
// which pass the same string to several reads: a missing file must not leave the value of the read
// before.
util::Result DiskDeviceReader::readFile(const std::string& path, std::string& text) const
{
    text.clear();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return util::Result(fmt::format("DiskDeviceReader: File '{}' does not exist", path));
    }
    if (const util::Result result = file::getFirstLine("DiskDeviceReader", path, text);
        !result.isSuccess()) {
        return util::Result(result.code(), result.category(),
                            fmt::format("DiskDeviceReader: Could not open file '{}'", path));
    }
    boost::algorithm::trim_right(text);
    return {};
}

// After a failure value is 0, which readFlag() and the size calculation in readDeviceInfo() build
// on.
util::Result DiskDeviceReader::readNumber(const std::string& path, std::uint64_t& value) const
{
    value = 0;
    std::string text;
    if (util::Result result = readFile(path, text); !result.isSuccess()) {
        return result;
    }
    try {
        value = basics::toUnsigned(text);
    } catch (const std::exception& e) {
        return util::Result(fmt::format(
            "DiskDeviceReader: cannot convert '{}' to numeric value from file '{}', Exception: {}",
            text, path, e.what()));
    }
    return {};
}

util::Result DiskDeviceReader::readFlag(const std::string& path, bool& value) const
{
    std::uint64_t number = 0;
    util::Result result = readNumber(path, number);
    // A failed read gives false together with the error, because readNumber() has left 0.
    value = number != 0;
    return result;
}

util::Result DiskDeviceReader::readDeviceNumbers(const std::string& dir, std::uint32_t& major,
                                                 std::uint32_t& minor) const
{
    major = 0;
    minor = 0;
    const std::string path = dir + "/dev";
    std::string text;
    if (util::Result result = readFile(path, text); !result.isSuccess()) {
        return result;
    }
    const std::size_t colon = text.find(':');
    // A colon at the very end is refused like a missing one, since no minor number follows it.
    if (colon == std::string::npos || colon + 1 == text.size()) {
        return util::Result(fmt::format(
            "DiskDeviceReader: cannot get device id number. Invalid format of file '{}' ", path));
    }
    try {
        // stoul stops at the first character that is no digit, so "8:16" gives major 8 from the
        // whole text and minor 16 from the part after the colon. An empty major, as in ":16",
        // throws and is reported below. If only the minor fails to convert, major keeps the value
        // already read.
        major = static_cast<std::uint32_t>(std::stoul(text));
        minor = static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1)));
    } catch (const std::exception& e) {
        return util::Result(fmt::format("DiskDeviceReader: cannot get device id number from file "
                                        "'{}', Read value is: '{}', Exception: '{}' ",
                                        path, text, e.what()));
    }
    return {};
}

// Decides which entries are left out of the listing, for whole devices and partitions alike: loop
// devices by name, without touching their files, and those with a size of zero. A size that cannot
// be read counts like zero, and the reason is logged.
bool DiskDeviceReader::isIgnored(const std::string& dir, const std::string& name) const
{
    if (startsWith(name, "loop")) {
        return true;
    }
    std::uint64_t sectors = 0;
    const util::Result result = readNumber(dir + "/size", sectors);
    logResult(result);
    return !result.isSuccess() || sectors == 0;
}

// Needs name and kernelName filled in already. A device with kernel name dm-0 and name vg-root is
// looked for as mapper/vg-root below the dev root, while sda is looked for directly as sda.
util::Result DiskDeviceReader::findDevicePath(info::DiskDevice& device) const
{
    const std::string candidate = startsWith(device.kernelName, "dm-")
                                      ? m_roots.dev + "mapper/" + device.name
                                      : m_roots.dev + device.kernelName;
    struct stat status {};
    // stat follows links, so the first test accepts a block device and a link to one. The second
    // accepts the link itself, even if its target is missing. The order lets both tests share one
    // status buffer, as each reads it right after its own call.
    if ((::stat(candidate.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) ||
        (::lstat(candidate.c_str(), &status) == 0 && S_ISLNK(status.st_mode))) {
        device.devicePath = candidate;
        return {};
    }
    return util::Result::fromErrno(
        fmt::format("DiskDeviceReader: Could not find device path for {}", device.name));
}

util::Result DiskDeviceReader::readHolders(const std::string& dir,
                                           std::vector<std::string>& holders) const
{
    const std::string path = dir + "/holders/";
    try {
        std::error_code error;
        if (!fs::is_directory(path, error)) {
            return util::Result(fmt::format("DiskDeviceReader: Gathering holders information "
                                            "failed. Could not find {} directory",
                                            path));
        }
        // Names are appended, so whatever the caller's list holds already stays in front of them.
        for (std::string& name : linkOrDirectoryEntries(path)) {
            holders.push_back(std::move(name));
        }
    } catch (const std::exception& e) {
        return util::Result(fmt::format(
            "DiskDeviceReader: Gathering holders information failed for {} Exception: {}", path,
            e.what()));
    }
    return {};
}

util::Result DiskDeviceReader::checkSlaves(const std::string& dir, bool& noSlaves) const
{
    const std::string path = dir + "/slaves/";
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // exists() is also false for a status that could not be determined, so an unreachable
    // directory is treated like an absent one: the device counts as having no slaves, and no error
    // is returned.
    if (!fs::exists(status)) {
        noSlaves = true;
        return {};
    }
    if (!fs::is_directory(status)) {
        noSlaves = false;
        // Finding something other than a directory is no failed system call and sets no errno, so
        // the code for fromErrno is supplied by hand.
        errno = ENOTDIR;
        return util::Result::fromErrno(fmt::format(
            "DiskDeviceReader: Gathering slaves information failed. Could not find {} directory",
            path));
    }
    noSlaves = isEmptyDirectory(path);
    return {};
}

// Picks the type from the most specific source down: the uuid prefix for names starting with dm,
// the level file for md, then the SCSI type number, and last the name itself. The dm and md
// branches always return, falling back to the general Dm or Md when their file is unreadable or
// its value unknown, so a mapped device never reaches the SCSI test.
DiskDeviceType DiskDeviceReader::determineType(const std::string& dir,
                                               const std::string& kernelName, bool noSlaves) const
{
    std::string text;
    if (startsWith(kernelName, "dm")) {
        const std::string path = dir + "/dm/uuid";
        if (const util::Result result = readFile(path, text); !result.isSuccess()) {
            logResult(result);
            return DiskDeviceType::Dm;
        }
        // Only the part before the first dash names the kind: "LVM-abc" is looked up as "lvm". A
        // uuid without a dash is Unknown, which ends in the Dm fallback below.
        const std::size_t dash = text.find('-');
        const DiskDeviceType type =
            dash == std::string::npos
                ? DiskDeviceType::Unknown
                : diskDeviceTypeFromText(boost::algorithm::to_lower_copy(text.substr(0, dash)));
        if (type == DiskDeviceType::Unknown) {
            logResult(util::Result("DiskDeviceReader: cannot get dm uuid. Invalid format or "
                                   "unrecognized value. File: '" +
                                   path + "' . Read value: '" + text + "'"));
            return DiskDeviceType::Dm;
        }
        return type;
    }
    if (startsWith(kernelName, "md")) {
        const std::string path = dir + "/md/level";
        if (const util::Result result = readFile(path, text); !result.isSuccess()) {
            logResult(result);
            return DiskDeviceType::Md;
        }
        const DiskDeviceType type = diskDeviceTypeFromText(boost::algorithm::to_lower_copy(text));
        if (type == DiskDeviceType::Unknown) {
            logResult(util::Result("DiskDeviceReader: cannot get md type. Unrecognized value. "
                                   "File: '" +
                                   path + "' . Read value: '" + text + "'"));
            return DiskDeviceType::Md;
        }
        return type;
    }
    if (startsWith(kernelName, "loop")) {
        return DiskDeviceType::Loop;
    }
    std::uint64_t scsiType = 0;
    const util::Result result = readNumber(dir + "/device/type", scsiType);
    logResult(result);
    // A number outside these three, like a missing file, decides nothing and leaves the choice to
    // the name prefixes below.
    if (result.isSuccess()) {
        switch (scsiType) {
        case 5:
            return DiskDeviceType::Rom;
        case 12:
            return DiskDeviceType::Raid;
        case 0:
            return DiskDeviceType::ScsiDisk;
        default:
            break;
        }
    }
    if (startsWith(kernelName, "nvme")) {
        return DiskDeviceType::NvmeDisk;
    }
    if (startsWith(kernelName, "sd") || startsWith(kernelName, "sg")) {
        return DiskDeviceType::ScsiDisk;
    }
    // With no known name, a device that rests on no other is taken for a plain disk; one with
    // slaves stays Unknown.
    return noSlaves ? DiskDeviceType::Disk : DiskDeviceType::Unknown;
}

// Finds the serial in the udev database, whose file is named after the device numbers: "8:0" in
// the dev file leads to "b8:0" below the udev root. The short serial wins wherever it stands in
// the file; the long one is used only if the scan ends without a short one.
util::Result DiskDeviceReader::readUdevSerial(const std::string& dir, std::string& serial) const
{
    serial.clear();
    std::string numbers;
    if (util::Result result = readFile(dir + "/dev", numbers); !result.isSuccess()) {
        return result;
    }
    trim(numbers);
    const std::string path = m_roots.udev + "b" + numbers;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return util::Result(
            fmt::format("DiskDeviceReader: udev data file '{}' does not exist", path));
    }
    std::string text;
    try {
        FileReader reader;
        // Clears what earlier calls left behind, so that a failed open is not reported with an
        // unrelated errno.
        errno = 0;
        if (!reader.open(path).isSuccess()) {
            return util::Result::fromErrno(
                fmt::format("DiskDeviceReader: cannot open udev data file '{}'", path));
        }
        std::vector<char> bytes;
        if (util::Result result = reader.read(bytes); !result.isSuccess()) {
            return result;
        }
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        return util::Result(
            fmt::format("DiskDeviceReader: cannot read udev data file '{}': {}", path, e.what()));
    }
    constexpr std::string_view SHORT = "E:ID_SERIAL_SHORT=";
    constexpr std::string_view LONG = "E:ID_SERIAL=";
    std::string remembered;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // The last line may lack a newline. Its end is then the end of the text, and start
            // moves one past that, which ends the loop.
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (startsWith(line, SHORT)) {
            serial = line.substr(SHORT.size());
            boost::algorithm::trim_right(serial);
            return {};
        }
        // Only remembered, not returned, because a short serial may still follow. The first long
        // serial with a value is kept; later ones are ignored.
        if (remembered.empty() && startsWith(line, LONG)) {
            remembered = line.substr(LONG.size());
            boost::algorithm::trim_right(remembered);
        }
    }
    if (remembered.empty()) {
        return util::Result(
            fmt::format("DiskDeviceReader: serial not found in udev data file '{}'", path));
    }
    serial = remembered;
    return {};
}

// Tries the device's own serial file, then the one beside it, then the udev data. A file that
// exists but is blank counts as no answer, so the search goes on.
util::Result DiskDeviceReader::readSerial(const std::string& dir, std::string& serial) const
{
    if (readFile(dir + "/device/serial", serial).isSuccess() && !serial.empty()) {
        return {};
    }
    if (readFile(dir + "/serial", serial).isSuccess() && !serial.empty()) {
        return {};
    }
    return readUdevSerial(dir, serial);
}

// Reads what whole devices and partitions have in common. The order matters: findDevicePath()
// needs both names. A dm device gets its mapped name in device.name, while kernelName keeps the
// directory name that later matching relies on.
void DiskDeviceReader::readDeviceInfo(const std::string& dir, const std::string& name,
                                      info::DiskDevice& device) const
{
    device.name = name;
    if (startsWith(name, "dm-")) {
        logResult(readFile(dir + "/dm/name", device.name));
    }
    device.kernelName = name;
    std::uint64_t sectors = 0;
    logResult(readNumber(dir + "/size", sectors));
    // sysfs counts size in units of 512 bytes whatever the device's own block size is: 2048
    // sectors are 1048576 bytes.
    device.size = sectors * 512;
    logResult(findDevicePath(device));
    logResult(readFlag(dir + "/ro", device.readOnly));
    logResult(readDeviceNumbers(dir, device.major, device.minor));
    logResult(readHolders(dir, device.holders));
}

// Runs after readDeviceInfo(), which sets kernelName. The slaves are checked first because
// determineType() uses the answer for devices it cannot name otherwise.
void DiskDeviceReader::readKind(const std::string& dir, info::DiskDevice& device) const
{
    logResult(checkSlaves(dir, device.noSlaves));
    logResult(readFlag(dir + "/removable", device.removable));
    device.type = determineType(dir, device.kernelName, device.noSlaves);
}

void DiskDeviceReader::readIdentity(const std::string& dir, info::DiskDevice& device) const
{
    logResult(readFile(dir + "/device/model", device.model));
    logResult(readSerial(dir, device.serial));
    logResult(readFile(dir + "/device/vendor", device.vendor));
}

void DiskDeviceReader::readDevice(const std::string& dir, const std::string& name,
                                  info::DiskDevice& device) const
{
    readDeviceInfo(dir, name, device);
    readKind(dir, device);
    // Model, serial and vendor are read only for devices that are not built on others; for the
    // rest these fields keep their initial values.
    if (device.noSlaves) {
        readIdentity(dir, device);
    }
}

// Adds the partitions of one disk to out and their names to the disk's holders. The disk must have
// been read completely, since its name, removable flag and serial are used here. If the iteration
// throws, the partitions added up to then stay in the map.
util::Result DiskDeviceReader::readPartitions(const std::string& dir, info::DiskDevice& disk,
                                              info::DiskDeviceMap& out) const
{
    try {
        for (const fs::directory_entry& entry : openDirectory(dir)) {
            std::error_code error;
            const std::string name = entry.path().filename().string();
            const std::string partitionDir = dir + "/" + name;
            // A partition's directory starts with the disk's name, as sda1 does below sda, which
            // leaves out siblings such as queue or holders. The size check stands last because it
            // reads a file.
            if (!entry.is_directory(error) || !startsWith(name, disk.name) ||
                isIgnored(partitionDir, name)) {
                continue;
            }
            info::DiskDevice partition;
            readDeviceInfo(partitionDir, name, partition);
            // Set here because readKind() and readIdentity() are not run for partitions: they rest
            // on the disk, and the removable flag and serial are the disk's.
            partition.noSlaves = false;
            partition.type = DiskDeviceType::Part;
            partition.removable = disk.removable;
            partition.serial = disk.serial;
            disk.holders.push_back(partition.kernelName);
            out[name] = std::move(partition);
        }
    } catch (const std::exception& e) {
        return util::Result(fmt::format(
            "DiskDeviceReader: Gathering partitions information failed for {} Exception: {}", dir,
            e.what()));
    }
    return {};
}

util::Result DiskDeviceReader::applyMountPoints(info::DiskDeviceMap& devices) const
{
    MountinfoReader reader(m_log, m_roots.proc);
    if (util::Result result = reader.read(); !result.isSuccess()) {
        return result;
    }
    for (auto& [name, device] : devices) {
        reader.assignMountPoint(device);
    }
    return {};
}

// Fails only if the block directory cannot be walked, has no entries, or an exception gets this
// far; trouble with single devices, partitions or mount points is logged and the listing still
// succeeds. The map is emptied first, so devices that are gone do not linger.
util::Result DiskDeviceReader::list(info::DiskDeviceMap& out) const
{
    out.clear();
    const std::string blockDir = m_roots.sys + "block/";
    try {
        // Keeps an errno from before the walk out of the result returned for an empty listing.
        errno = 0;
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : openDirectory(blockDir)) {
            std::error_code error;
            if (entry.is_symlink(error) || entry.is_directory(error)) {
                names.push_back(entry.path().filename().string());
            }
        }
        if (names.empty()) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_DEBUG,
                    "systemDiskDeviceList: Could not read /sys/block/ directory");
            }
            return util::Result::fromErrno(
                "systemDiskDeviceList: could not read /sys/block/ directory");
        }
        for (const std::string& name : names) {
            const std::string dir = blockDir + name;
            if (isIgnored(dir, name)) {
                continue;
            }
            info::DiskDevice device;
            readDevice(dir, name, device);
            // The type is known only after the device is read, so optical drives are dropped here,
            // before their partitions are looked at.
            if (device.type == DiskDeviceType::Rom) {
                continue;
            }
            logResult(readPartitions(dir, device, out));
            // Stored after its partitions, because readPartitions() still adds holders to it and
            // the move empties it. The key is the kernel's name, even for a dm device whose name
            // field differs.
            out[name] = std::move(device);
        }
        // Comes after the loop so that disks and partitions alike are in the map when mount points
        // are handed out.
        logResult(applyMountPoints(out));
    } catch (const std::exception& e) {
        return util::Result(fmt::format(
            "systemDiskDeviceList: gathering disk device information failed: {}", e.what()));
    }
    return {};
}

void DiskDeviceReader::readSpace(info::DiskDevice& device) const
{
    // Reset before the call, so that a failure leaves empty figures and not those of an earlier
    // round.
    device.space = {};
    struct statvfs figures {};
    if (::statvfs(device.mountPoint.c_str(), &figures) != 0) {
        logResult(util::Result::fromErrno(fmt::format(
            "DiskDeviceReader: getting fileystem stats for '{}' failed.", device.mountPoint)));
        return;
    }
    const std::uint64_t fragment = figures.f_frsize;
    // Blocks reserved for the superuser are left out of the total, so used against total shows how
    // full the file system is for ordinary users. With 1000 blocks, 300 free, 250 of them
    // available, and 4096-byte fragments, used is 700 * 4096 = 2867200 and total is 950 * 4096 =
    // 3891200. The inode figures follow the same pattern.
    device.space.total = (figures.f_bavail + figures.f_blocks - figures.f_bfree) * fragment;
    device.space.used = (figures.f_blocks - figures.f_bfree) * fragment;
    device.space.usedNodes = figures.f_files - figures.f_ffree;
    device.space.totalNodes = figures.f_favail + figures.f_files - figures.f_ffree;
}

util::Result
DiskDeviceReader::readIoStats(const std::map<std::string, std::vector<std::string>>& lines,
                              info::DiskDevice& device) const
{
    auto line = lines.find(std::to_string(device.major) + ":" + std::to_string(device.minor));
    // The device numbers may be 0:0 when their file could not be read, so the kernel name in the
    // third field serves as a second key. Indexing it requires rows of at least three fields,
    // which the filter in stats() ensures.
    if (line == lines.end()) {
        line = std::find_if(lines.begin(), lines.end(), [&device](const auto& entry) {
            return entry.second[2] == device.kernelName;
        });
    }
    if (line == lines.end()) {
        return util::Result(
            fmt::format("DiskDeviceReader: IO stats for device '{}' not found", device.kernelName));
    }
    const std::vector<std::string>& t = line->second;
    info::DiskDevice::Io& io = device.io;
    try {
        const auto at = [&t](std::size_t i) { return basics::toUnsigned(t[i]); };
        // Short rows hold only reads, sectors read, writes and sectors written, in fields 3 to 6.
        // Longer ones have merge counts and times in between: in "8 0 sda 100 5 2000 30 ..." field
        // 3 gives 100 reads and field 5 gives 2000 * 512 = 1024000 bytes. A field that does not
        // convert ends the assignments, and counters set before it keep their new values.
        if (t.size() <= 13) {
            io.bytesRead = at(4) * 512;
            io.bytesWritten = at(6) * 512;
            io.countRead = at(3);
            io.countWrite = at(5);
        } else {
            io.bytesRead = at(5) * 512;
            io.bytesWritten = at(9) * 512;
            io.countRead = at(3);
            io.countWrite = at(7);
            io.readTime = at(6);
            io.writeTime = at(10);
            io.totalTime = at(12);
            io.totalTimeWeighted = at(13);
        }
    } catch (const std::exception& e) {
        return util::Result(fmt::format("DiskDeviceReader:  cannot convert disk stats: '[{}] ' to "
                                        "numeric values for device {}  Exception: {}",
                                        fmt::join(t, ", "), device.kernelName, e.what()));
    }
    return {};
}

// Fills in space first and I/O counters second, for a map whose mount points and device numbers
// are already set. Failures for a single device are logged and do not stop the others.
util::Result DiskDeviceReader::stats(info::DiskDeviceMap& devices) const
{
    try {
        for (auto& [name, device] : devices) {
            // statvfs needs a mounted path, which swap does not have. On a network file system it
            // can block for as long as the server does not answer.
            const bool skipSpace = device.mountPoint.empty() || device.mountPoint == "[SWAP]" ||
                                   device.fileSystemType == FileSystemType::cifs ||
                                   device.fileSystemType == FileSystemType::nfs ||
                                   device.fileSystemType == FileSystemType::swap;
            if (!skipSpace) {
                readSpace(device);
            }
        }
        std::map<std::string, StringList> rows;
        FileReader reader(m_roots.proc);
        // Rows are keyed "major:minor", the form readIoStats() looks up. The minimum of seven
        // fields covers the highest index, 6, that it uses on short rows.
        const util::Result read = readRelativeFileSplit(
            rows, "diskstats",
            [](std::string& key, const StringList& fields) {
                // Lines too short for the counters are left out.
                key = fields.size() >= 7 ? fields[0] + ":" + fields[1] : std::string();
            },
            splitLines, splitWords, reader);
        // Without the counters the space figures gathered above are still good, so this is logged
        // and reported as success.
        if (!read.isSuccess()) {
            logResult(read);
            return {};
        }
        std::map<std::string, std::vector<std::string>> lines(rows.begin(), rows.end());
        for (auto& [name, device] : devices) {
            logResult(readIoStats(lines, device));
        }
    } catch (const std::exception& e) {
        return util::Result(
            fmt::format("systemDiskDeviceStats: gathering disk device stats failed: {}", e.what()));
    }
    return {};
}

} // namespace osapi
