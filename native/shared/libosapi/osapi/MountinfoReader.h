#pragma once

#include <osapi/info/DiskDevice.h>
#include <util/Result.h>

#include <set>
#include <string>
#include <vector>

namespace util {
class Log;
}

namespace osapi {

/// One usable line of a mountinfo file.
struct MountinfoEntry {
    std::string device; // major:minor
    std::string root;   // directory of the file system at the root of this mount
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;
};

/// Where block devices are mounted, from the init process's mountinfo and the active swap
/// devices. Construct, read once, then assign mount points device by device. One thread.
class MountinfoReader {
public:
    /// `procRoot` ends in '/'; lines are logged at debug through `log` (may be null).
    explicit MountinfoReader(util::Log* log, std::string procRoot = "/proc/");

    /// Reads <proc>1/mountinfo and <proc>swaps; fails only when neither could be read.
    util::Result read();

    /// Fills the device's main mount point and type, its other and bind mount points, or
    /// "[SWAP]" for an active swap device that isn't mounted.
    void assignMountPoint(info::DiskDevice& device) const;

    const std::vector<MountinfoEntry>& entries() const noexcept { return m_entries; }
    const std::set<std::string>& swaps() const noexcept { return m_swaps; }

    static util::Result parseLine(const std::string& line, MountinfoEntry& entry);
    static util::Result parseSwapLine(const std::string& line, std::string& device);

private:
    util::Result readMountinfo(const std::string& path);
    util::Result readSwaps(const std::string& path);
    static util::Result readLines(const std::string& path, bool skipFirst,
                                  std::vector<std::string>& lines);
    bool findMountPoint(info::DiskDevice& device, bool byPath) const;
    void collectOtherMountPoints(info::DiskDevice& device) const;
    bool isSwap(const info::DiskDevice& device) const;
    void logResult(const util::Result& result) const;

    util::Log* m_log;
    std::string m_procRoot;
    std::vector<MountinfoEntry> m_entries;
    std::set<std::string> m_swaps;
};

} // namespace osapi
