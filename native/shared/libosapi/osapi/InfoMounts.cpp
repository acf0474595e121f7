/*
 * Builds the set of mounted file systems, each joined with its space figures, I/O counters, serial
 * number and SCSI address. systemMounts() picks the mount table and hands it to
 * readMountDataInternal(), which first loads serials and diskstats into maps and then walks the
 * table, looking each device up by path or by device number. The mount table itself is required,
 * while the other sources may fail and leave their part of a disk unfilled. Filters that need the
 * whole set, such as one mount per device, run afterwards.
 */
#include <osapi/Info.h>

#include <osapi/FileReader.h>
#include <osapi/ReaderRoutines.h>
#include <osapi/file/path/Path.h>
#include <util/Log.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <locale>
#include <map>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unordered_set>
#include <utility>

namespace osapi {

namespace {

using Level = int;
constexpr Level DEBUG = util::Log::LEVEL_DEBUG;

// Formats only if the log shows the level. The arguments are evaluated in any case, so a costly
// one needs its own level check at the call.
template <typename... Args>
void logAt(util::Log* log, Level level, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

// Counts slashes and backslashes alike, as a measure of how deep a path lies.
std::size_t separatorCount(const std::string& path)
{
    std::size_t count = 0;
    for (const char c : path) {
        count += (c == '/' || c == '\\') ? 1 : 0;
    }
    return count;
}

/// Whether `a` is the better mount of a device than `b`.
bool preferredMount(const std::string& a, const std::string& b)
{
    // Fewer separators win, so "/data" is preferred to "/mnt/data". With equal depth the shorter
    // path wins, so "/" beats "/home".
    const std::size_t separatorsA = separatorCount(a);
    const std::size_t separatorsB = separatorCount(b);
    if (separatorsA != separatorsB) {
        return separatorsA < separatorsB;
    }
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    // Paths of equal depth and length are ordered by their bytes, which makes the choice
    // independent of the order of the mounts. Equal paths give false, so the mount already chosen
    // stays.
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// Accepts the text only as a whole: "7" and "-1" are numbers, while "", "+7", " 7" and "7a" give
// nullopt.
std::optional<int> parseInt(std::string_view text) noexcept
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || at != end || text.empty() || text.front() == '+') {
        return std::nullopt;
    }
    return value;
}

// Lenient, unlike parseInt(): text that doesn't begin with a number counts as 0, so one odd
// counter doesn't cost the whole disk.
std::uint64_t toNumber(const std::string& text) noexcept
{
    return static_cast<std::uint64_t>(std::atoll(text.c_str()));
}

/// Byte counts wrap modulo 2^64 and are kept in the signed record type.
Bytes toBytes(std::uint64_t count) noexcept
{
    return Bytes(static_cast<long>(count));
}

// Needs at least seven fields, indexes 0 to 6, and doesn't check that itself:
// readMountDataInternal() removes shorter lines beforehand.
void fillDiskstats(info::Disk& disk, const StringList& t)
{
    using Flags = info::Disk::Flags;
    disk.mount.diskId = t[0] + ":" + t[1];
    disk.mount.diskIdMajor = toNumber(t[0]);
    disk.mount.diskIdMinor = toNumber(t[1]);
    disk.mount.deviceNameFromDiskStats = t[2];
    disk.io.countRead = toNumber(t[3]);
    // Two line layouts exist. Up to 13 fields, the four counters follow the name directly as
    // reads, sectors read, writes and sectors written. The longer form has further columns between
    // them and also gives the times, up to index 13, hence the limit. Sectors count 512 bytes, so
    // 8 of them become 4096.
    if (t.size() <= 13) {
        disk.io.bytesRead = toBytes(toNumber(t[4]) * 512);
        disk.io.countWrite = toNumber(t[5]);
        disk.io.bytesWritten = toBytes(toNumber(t[6]) * 512);
    } else {
        disk.io.bytesRead = toBytes(toNumber(t[5]) * 512);
        disk.io.bytesWritten = toBytes(toNumber(t[9]) * 512);
        disk.io.countWrite = toNumber(t[7]);
        disk.rawIo.readTime = toNumber(t[6]);
        disk.rawIo.writeTime = toNumber(t[10]);
        disk.rawIo.totalTime = toNumber(t[12]);
        disk.rawIo.totalTimeWeighted = toNumber(t[13]);
    }
    // The flags tell that some counter isn't zero, not that a diskstats line was found: an idle
    // disk with a line has neither.
    disk.flags[Flags::HasIo] = disk.io.countRead + disk.io.countWrite != 0;
    disk.flags[Flags::HasRawIo] = disk.rawIo.readTime + disk.rawIo.writeTime +
                                      disk.rawIo.totalTime + disk.rawIo.totalTimeWeighted !=
                                  0;
}

/// Port and LUN of the SCSI disk behind a device path, found through <sys>class/block.
void fillScsiAddress(info::Disk& disk, const std::string& devicePath, std::string_view sysRoot)
{
    // Only the last part of the path is used, as class/block lists devices by plain name:
    // "/dev/sda" becomes "sda". The roots are joined without a separator, so they have to end in a
    // slash.
    const std::size_t slash = devicePath.rfind('/');
    const std::string name = slash == std::string::npos ? devicePath : devicePath.substr(slash + 1);
    std::string canonical;
    if (!file::path::resolve(std::string(sysRoot) + "class/block/" + name, canonical).isSuccess()) {
        return;
    }
    // Components: the root "/" and every name after it.
    std::vector<std::string> components{"/"};
    StringList names;
    names.splitBy(canonical, "/");
    names.removeEmpty();
    components.insert(components.end(), names.begin(), names.end());
    if (components.size() < 3) {
        return;
    }
    // The canonical path of a SCSI disk ends like "2:0:0:0/block/sda", so the address is the third
    // component from the end. Anything else there fails to parse, and port and LUN keep the -1 set
    // by the caller.
    const auto address = parseScsiAddress(components[components.size() - 3]);
    if (!address) {
        return;
    }
    disk.mount.scsiPort = address->first;
    // The LUN is stored only with a port other than 0: "2:0:0:1" gives port 2 and LUN 1, while
    // "0:0:0:1" gives port 0 and LUN -1.
    disk.mount.scsiLun = address->first != 0 ? address->second : -1;
}

} // namespace

// Takes exactly four numbers separated by colons and returns the first and the last: "2:0:0:1"
// gives 2 and 1. Three or five numbers, an empty part or a trailing colon give nullopt.
std::optional<std::pair<int, int>> parseScsiAddress(std::string_view text) noexcept
{
    std::array<int, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        const std::string_view part = text.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        // The count is tested before the number is stored, so a fifth part ends the parse and
        // isn't written past the array.
        const auto number = parseInt(part);
        if (!number || count == numbers.size()) {
            return std::nullopt;
        }
        numbers[count++] = *number;
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    if (count != numbers.size()) {
        return std::nullopt;
    }
    return std::make_pair(numbers[0], numbers[3]);
}

// Mounts are grouped by the device name as the mount table spells it, so two tmpfs mounts with the
// same name "tmpfs" count as one device. The first pass only chooses and the second erases.
void keepOneMountPerDevice(info::DiskSet& disks)
{
    std::map<std::string, const info::Disk*> chosen;
    for (const info::Disk& disk : disks) {
        // emplace leaves an existing entry alone and returns it, so the first mount of a device is
        // taken and later ones have to beat it.
        auto [at, inserted] = chosen.emplace(disk.mount.deviceName, &disk);
        if (!inserted && preferredMount(disk.mount.mountPoint, at->second->mount.mountPoint)) {
            at->second = &disk;
        }
    }
    // As many devices as mounts means that no device occurs twice, and nothing has to be erased.
    if (chosen.size() >= disks.size()) {
        return;
    }
    for (auto it = disks.begin(); it != disks.end();) {
        // Compares addresses, not values: the map points at the very elements of the set, so these
        // have to stay in place while others are erased.
        it = chosen[it->mount.deviceName] == &*it ? std::next(it) : disks.erase(it);
    }
}

// Removes mounts whose space couldn't be read or wasn't asked for, and those that report a total
// of 0, as proc does.
void dropMountsWithoutSpace(info::DiskSet& disks)
{
    std::erase_if(disks, [](const info::Disk& disk) {
        return !disk.flags[info::Disk::Flags::HasSpace] || disk.space.total.get() == 0;
    });
}

util::Result Info::systemMounts(const MountsFlags& flags, const FilterRules& rules,
                                const MountsSettings& settings, info::DiskSet& out) const
{
    out.clear();
    util::Log* log = debugLog(debugbits::DISKS);
    const std::string mounts = std::string(getProcRoot()) + "mounts";
    const std::string mtab = std::string(getEtcRoot()) + "mtab";
    // mtab is used only if the mounts file can't be read; the two are never merged.
    const bool haveMounts = ::access(mounts.c_str(), R_OK) == 0;
    util::Result result;
    try {
        result =
            readMountDataInternal(log, rules, (haveMounts ? mounts : mtab).c_str(), out, settings);
    } catch (const std::exception& e) {
        // The set may already hold some mounts when an exception arrives. It is emptied so that a
        // failed call doesn't hand out part of the list.
        out.clear();
        return util::Result(fmt::format("systemMounts: reading mounts failed: {}", e.what()));
    }
    if (!result.isSuccess()) {
        return result;
    }
    if ((flags.bits & MountsFlags::OneMountPerDevice) != 0) {
        keepOneMountPerDevice(out);
    }
    // Works on what the choice per device has left. Swapping the two steps would change which
    // mount stands for a device.
    if ((flags.bits & MountsFlags::OnlyMountsWithSpace) != 0) {
        dropMountsWithoutSpace(out);
    }
    return {};
}

util::Result Info::readDiskstats(std::map<std::string, StringList>& out) const
{
    out.clear();
    FileReader reader{std::string(getProcRoot())};
    return readRelativeFileSplit(
        out, "diskstats",
        [](std::string& key, const StringList& fields) {
            // The key is the device path, so a resolved name such as "/dev/sda1" from the mount
            // table finds its line directly. A line with fewer than three fields has no name and
            // gets an empty key.
            key = fields.size() >= 3 ? "/dev/" + fields[2] : std::string();
        },
        splitLines, splitWords, reader);
}

util::Result Info::readMountDataInternal(util::Log* log, const FilterRules& rules, const char* path,
                                         info::DiskSet& out, const MountsSettings& settings) const
{
    using Flags = info::Disk::Flags;
    out.clear();

    // Filled only if the setting asks for serials. A failing device list is logged and the mounts
    // are then reported without them.
    std::map<std::string, std::string> serials; // device path -> serial
    if (settings.reportDiskSerial.get()) {
        info::DiskDeviceMap devices;
        if (const util::Result result = systemDiskDeviceList(devices); !result.isSuccess()) {
            logAt(log, util::Log::LEVEL_WARNING, "systemDiskDevicesList() failed: {}",
                  result.toString());
        } else {
            for (const auto& [name, device] : devices) {
                serials[device.devicePath] = device.serial;
                logAt(log, util::Log::LEVEL_INFO, "Device: {}, serial: {}", name, device.serial);
            }
        }
    }

    std::map<std::string, StringList> diskstats;
    // Counters are optional: after a failure the map is emptied and the mounts are still read.
    if (const util::Result result = readDiskstats(diskstats); !result.isSuccess()) {
        logAt(log, DEBUG, "readMountDataInternal: readDiskstats {}", result.toString());
        diskstats.clear();
    }
    // Lines too short for the counters are never looked at again.
    std::erase_if(diskstats, [](const auto& entry) { return entry.second.size() < 7; });

    // Second way to a diskstats line, from the major and minor number to the device path. Fields 0
    // and 1 can be read without a check because the short lines are gone by now.
    std::map<std::pair<int, int>, std::string> byNumber;
    for (const auto& [key, fields] : diskstats) {
        const auto major = parseInt(fields[0]);
        const auto minor = parseInt(fields[1]);
        if (major && minor) {
            byNumber[{*major, *minor}] = key;
        }
    }
    // The result points into byNumber, or is null if no diskstats line has that number.
    const auto lookUpNumber = [&byNumber](dev_t device) -> const std::string* {
        const auto found =
            byNumber.find({static_cast<int>(major(device)), static_cast<int>(minor(device))});
        return found == byNumber.end() ? nullptr : &found->second;
    };

    // The "e" opens the file close-on-exec, so a child process started meanwhile doesn't inherit
    // it.
    FILE* table = ::setmntent(path, "re");
    if (table == nullptr) {
        return util::Result::fromErrno(fmt::format("failed to read {}", path));
    }
    // The sets hold views, not copies, so the two type lists have to outlive them.
    const std::unordered_set<std::string_view> localTypes(localFileSystemTypes.begin(),
                                                          localFileSystemTypes.end());
    const std::unordered_set<std::string_view> networkTypes(networkFileSystemTypes.begin(),
                                                            networkFileSystemTypes.end());
    // The setting is searched for the type as plain text, so it can name several types in one
    // string. Empty means that no network file system is touched.
    const std::string allowedNetwork = settings.allowNetworkFilesystem.get();
    const bool takeEveryType = settings.disableFilesystemEnforcement.get();

    struct mntent entry {};
    // getmntent_r stores the strings of an entry in this buffer and overwrites them on the next
    // call. Whatever is to last has to be copied, as the assignments to std::string members do.
    std::array<char, 4096> buffer{};
    try {
        while (::getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) !=
               nullptr) {
            const std::string type = entry.mnt_type;
            const bool local = localTypes.count(type) != 0;
            const bool network = networkTypes.count(type) != 0;
            // A type in neither list is skipped unless the enforcement is switched off. It then
            // counts as neither local nor network, so its space is read but the serial lookup by
            // directory isn't made.
            if (!takeEveryType && !local && !network) {
                logAt(log, DEBUG,
                      "readMountDataInternal: Disk with fileSystemType '{}' unsupported, skipping",
                      type);
                continue;
            }
            if (rules.isDiskFiltered(entry.mnt_type, entry.mnt_dir)) {
                logAt(log, DEBUG,
                      "readMountDataInternal: Disk with fileSystemType '{}' and mount dir '{}' "
                      "filtered by filter rules",
                      type, entry.mnt_dir);
                continue;
            }
            info::Disk disk;
            // -1 stands for "not known". Only port and LUN can be replaced further down, by
            // fillScsiAddress().
            disk.mount.deviceNumber = -1;
            disk.mount.physicalDiskNumber = -1;
            disk.mount.scsiPort = -1;
            disk.mount.scsiLun = -1;
            // A network file system not allowed is never touched: a hung server would hang
            // every call on it.
            const bool spaceWanted = !network || (!allowedNetwork.empty() &&
                                                  allowedNetwork.find(type) != std::string::npos);
            // Used for lookups only. A link such as "/dev/mapper/root" may resolve to "/dev/dm-0",
            // the form in which diskstats and the serials know the device; without a resolvable
            // path the name stays as it is.
            std::string resolvedDevice = entry.mnt_fsname;
            if (spaceWanted) {
                if (const util::Result result =
                        file::path::resolve(entry.mnt_dir, disk.mount.mountPoint);
                    !result.isSuccess()) {
                    logAt(log, DEBUG, "readMountDataInternal: {}", result.toString());
                    // A mount directory that can't be resolved drops the whole mount, unlike the
                    // failures further down, which only leave details out.
                    continue;
                }
                const util::Result space = systemDiskSpace(disk.mount.mountPoint, disk.space);
                if (!space.isSuccess()) {
                    logAt(log, DEBUG, "readMountDataInternal: systemDiskSpace {}",
                          space.toString());
                }
                // systemDiskSpace() may have filled some figures before it fails, so readers have
                // to go by this flag and not by the numbers.
                disk.flags[Flags::HasSpace] = space.isSuccess();
                char resolved[PATH_MAX];
                if (::realpath(entry.mnt_fsname, resolved) != nullptr) {
                    resolvedDevice = resolved;
                } else if (util::Log::isLoggable(log, DEBUG)) {
                    // Every period meets mounts without a device path (proc, tmpfs, overlay):
                    // the text is made only for a debug log that shows it.
                    const util::Result error = util::Result::fromErrno(
                        fmt::format("resolveSymbolicLink failed for '{}'", entry.mnt_fsname));
                    logAt(log, DEBUG, "readMountDataInternal: {}", error.toString());
                }
            } else {
                logAt(log, DEBUG,
                      "readMountDataInternal: 'HasSpace' flag not set for network FS {} ",
                      entry.mnt_fsname);
            }
            disk.mount.deviceName = entry.mnt_fsname;
            disk.mount.mountOptions = entry.mnt_opts;
            disk.mount.mountPath = entry.mnt_dir;
            // Still empty when the space wasn't wanted, because nothing was resolved. The path
            // from the table then serves as the mount point.
            if (disk.mount.mountPoint.empty()) {
                disk.mount.mountPoint = disk.mount.mountPath;
            }
            disk.mount.fileSystemType = boost::algorithm::to_lower_copy(type);

            struct stat status {};
            if (const auto found = serials.find(resolvedDevice); found != serials.end()) {
                // The direct match by path comes first. Otherwise, for local types, the device
                // number of the mounted directory leads to the path: 8:1 might give "/dev/sda1",
                // whose serial is then looked up.
                disk.serial = found->second;
            } else if (local && ::stat(entry.mnt_dir, &status) == 0) {
                if (const std::string* devicePath = lookUpNumber(status.st_dev)) {
                    if (const auto serial = serials.find(*devicePath); serial != serials.end()) {
                        disk.serial = serial->second;
                    }
                }
            }

            auto line = diskstats.find(resolvedDevice);
            // For names that aren't diskstats keys but are block device nodes. The network test
            // comes before stat, so a file system that isn't allowed isn't touched here either.
            if (line == diskstats.end() && spaceWanted && ::stat(entry.mnt_fsname, &status) == 0 &&
                S_ISBLK(status.st_mode)) {
                // st_rdev is the device that the node stands for; st_dev would be the file system
                // on which the node lies.
                if (const std::string* devicePath = lookUpNumber(status.st_rdev)) {
                    line = diskstats.find(*devicePath);
                }
            }
            if (line == diskstats.end()) {
                logAt(log, DEBUG, "readMountDataInternal: no diskstats for {}",
                      disk.mount.deviceName);
            } else {
                std::vector<std::string> quoted;
                for (const std::string& token : line->second) {
                    quoted.push_back("\"" + token + "\"");
                }
                logAt(log, DEBUG, "readMountDataInternal: diskstats[{}] [{}]",
                      disk.mount.deviceName, fmt::join(quoted, ", "));
                fillDiskstats(disk, line->second);
            }

            fillScsiAddress(disk, resolvedDevice, getSysRoot());

            // insert wouldn't replace an equal element, so the former one is erased first. The
            // later line of the table wins, and the log text is made while `previous` is still
            // valid.
            if (const auto previous = out.find(disk); previous != out.end()) {
                logAt(log, DEBUG,
                      "readMountDataInternal: Mount point '{}' is duplicated. Previous values "
                      "which was '{}' [{}] will be overwritten with '{}' [{}]",
                      disk.mount.mountPoint, previous->mount.deviceName, previous->mount.mountPath,
                      disk.mount.deviceName, disk.mount.mountPath);
                out.erase(previous);
            }
            // Logged before the insert, which moves the contents out of `disk`.
            logAt(log, DEBUG, "readMountDataInternal: Added mount '{}' disk data: {}",
                  disk.mount.deviceName, disk);
            out.insert(std::move(disk));
        }
    } catch (...) {
        ::endmntent(table);
        // The table is closed first and the exception then goes on to systemMounts(), which turns
        // it into an error result.
        throw;
    }
    ::endmntent(table);
    return {};
}

// Succeeds only if the used size doesn't exceed the total. On that error `used`, `total` and the
// node counts are already set, while `available` keeps its default.
util::Result Info::systemDiskSpace(const std::string& path, info::Disk::Space& out) const
{
    out = {};
    struct statvfs64 figures {};
    if (::statvfs64(path.c_str(), &figures) == -1) {
        return util::Result::fromErrno(fmt::format("statvfs64 failed on path '{}'", path));
    }
    const std::uint64_t fragment = figures.f_frsize;
    const std::uint64_t used = (figures.f_blocks - figures.f_bfree) * fragment;
    // The total is the used space plus what ordinary users may still fill, leaving out the
    // reserved blocks. With 1000 blocks of 4096 bytes, 300 free and 250 available, 700 blocks are
    // used, the total is 950 and 250 remain, or 1024000 bytes.
    const std::uint64_t total = (figures.f_bavail + figures.f_blocks - figures.f_bfree) * fragment;
    out.used = toBytes(used);
    out.total = toBytes(total);
    out.totalNodes = figures.f_files - figures.f_ffree + figures.f_favail;
    // Some file systems report no inodes at all; their used count then keeps its default.
    if (out.totalNodes != 0) {
        out.usedNodes = figures.f_files - figures.f_ffree;
    }
    // The comparison is signed because the products may have wrapped. An f_bavail of -1 seen as
    // unsigned makes the total one block smaller than the used space, which ends in the error
    // below.
    if (static_cast<std::int64_t>(used) <= static_cast<std::int64_t>(total)) {
        out.available = toBytes(total - used);
        return {};
    }
    return util::Result(fmt::format(
        "Invalid disk space values 'total({}) < used({})'. Ignoring disk space values for '{}'",
        static_cast<std::int64_t>(total), static_cast<std::int64_t>(used), path));
}

// On a failure `local` isn't written, so the caller's value stands.
util::Result Info::systemDiskType(const std::string& path, bool& local) const
{
    struct statfs figures;
    std::memset(&figures, 0, sizeof figures);
    if (::statfs(path.c_str(), &figures) != 0) {
        return util::Result::fromErrno(fmt::format("systemDiskType: statfs(\"{}\") failed", path));
    }
    const auto type = static_cast<std::uint64_t>(figures.f_type);
    logAt(debugLog(debugbits::DISKS), DEBUG, "systemDiskType: statfs::f_type is {:#x} for '{}'",
          type, path);
    // Only the four listed f_type values count as not local. Any type not listed here is reported
    // as local.
    local = type != 0x6969 && type != 0xABBA1974 && type != 0x517B && type != 0xFE534D42;
    return {};
}

} // namespace osapi
