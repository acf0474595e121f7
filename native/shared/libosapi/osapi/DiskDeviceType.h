#pragma once

#include <cstdint>
#include <string_view>

namespace osapi {

/// The kind of a block device.
enum class DiskDeviceType : std::uint32_t {
    Unknown = 0,
    Disk = 1,
    Part = 2,
    Lvm = 3,
    Crypt = 4,
    DmRaid = 5,
    Mpath = 6,
    Dm = 7,
    Raid0 = 8,
    Raid1 = 9,
    Raid4 = 10,
    Raid5 = 11,
    Raid6 = 12,
    Raid10 = 13,
    RaidOther = 14,
    Linear = 15,
    Multipath = 16,
    Md = 17,
    Raid = 18,
    Rom = 19,
    Loop = 20,
    NvmeDisk = 21,
    ScsiDisk = 22,
};

/// The kind a lower-case text names (a dm uuid prefix, an md level, …); Unknown for others.
DiskDeviceType diskDeviceTypeFromText(std::string_view text) noexcept;

} // namespace osapi
