#pragma once

#include <osapi/DiskDeviceType.h>
#include <osapi/FileSystemType.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace osapi::info {

/// One block device or partition of the host.
struct DiskDevice {
    struct Io {
        std::uint64_t bytesRead = 0;
        std::uint64_t bytesWritten = 0;
        std::uint64_t countRead = 0;
        std::uint64_t countWrite = 0;
        std::uint64_t readTime = 0; // the kernel's milliseconds, as the times below
        std::uint64_t writeTime = 0;
        std::uint64_t totalTime = 0;
        std::uint64_t totalTimeWeighted = 0;
    };
    struct Space {
        std::uint64_t total = 0; // bytes
        std::uint64_t used = 0;
        std::uint64_t totalNodes = 0;
        std::uint64_t usedNodes = 0;
    };

    std::string name;       // the device-mapper name of a dm- device, else the kernel name
    std::string kernelName; // the entry below /sys/block (or the partition's directory)
    std::string devicePath; // empty when the /dev node wasn't found
    FileSystemType fileSystemType = FileSystemType::unknown;
    std::string mountPoint; // "[SWAP]" for an active swap device
    std::set<std::string> otherMountPoints;
    std::set<std::string> bindMountPoints;
    bool readOnly = false;
    bool removable = false;
    std::string model;
    std::string serial;
    std::string vendor;
    std::uint64_t size = 0; // bytes
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    DiskDeviceType type = DiskDeviceType::Unknown;
    std::vector<std::string> holders;
    bool noSlaves = false;
    Io io;
    Space space;
};

/// The devices by kernel name.
using DiskDeviceMap = std::map<std::string, DiskDevice>;

} // namespace osapi::info
