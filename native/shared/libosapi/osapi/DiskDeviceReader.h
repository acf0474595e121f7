#pragma once

#include <osapi/info/DiskDevice.h>
#include <util/Result.h>

#include <cstdint>
#include <string>

namespace util {
class Log;
}

namespace osapi {

/// Reads the block devices of the host: /sys/block, the /dev nodes, udev's database, the
/// mount tables and /proc/diskstats. Lives for one call; every field's failure is logged at
/// debug and leaves the field at its reset value.
class DiskDeviceReader {
public:
    /// Where the trees are; each ends in '/'. Production keeps the defaults.
    struct Roots {
        std::string proc = "/proc/";
        std::string sys = "/sys/";
        std::string dev = "/dev/";
        std::string udev = "/run/udev/data/";
    };

    DiskDeviceReader(util::Log* log, Roots roots);

    /// Every device of <sys>block but loop devices, empty ones and optical drives, with its
    /// partitions, then the mount points.
    util::Result list(info::DiskDeviceMap& out) const;
    /// Space figures of each mounted device and its diskstats counters.
    util::Result stats(info::DiskDeviceMap& devices) const;

    util::Result readFile(const std::string& path, std::string& text) const;
    util::Result readNumber(const std::string& path, std::uint64_t& value) const;
    util::Result readFlag(const std::string& path, bool& value) const;
    util::Result readDeviceNumbers(const std::string& dir, std::uint32_t& major,
                                   std::uint32_t& minor) const;
    util::Result readUdevSerial(const std::string& dir, std::string& serial) const;
    DiskDeviceType determineType(const std::string& dir, const std::string& kernelName,
                                 bool noSlaves) const;

private:
    void logResult(const util::Result& result) const;
    bool isIgnored(const std::string& dir, const std::string& name) const;
    void readDevice(const std::string& dir, const std::string& name,
                    info::DiskDevice& device) const;
    void readDeviceInfo(const std::string& dir, const std::string& name,
                        info::DiskDevice& device) const;
    void readKind(const std::string& dir, info::DiskDevice& device) const;
    void readIdentity(const std::string& dir, info::DiskDevice& device) const;
    util::Result findDevicePath(info::DiskDevice& device) const;
    util::Result readHolders(const std::string& dir, std::vector<std::string>& holders) const;
    util::Result checkSlaves(const std::string& dir, bool& noSlaves) const;
    util::Result readSerial(const std::string& dir, std::string& serial) const;
    util::Result readPartitions(const std::string& dir, info::DiskDevice& disk,
                                info::DiskDeviceMap& out) const;
    util::Result applyMountPoints(info::DiskDeviceMap& devices) const;
    void readSpace(info::DiskDevice& device) const;
    util::Result readIoStats(const std::map<std::string, std::vector<std::string>>& lines,
                             info::DiskDevice& device) const;

    util::Log* m_log;
    Roots m_roots;
};

} // namespace osapi
