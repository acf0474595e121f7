#pragma once

#include <osapi/info/DiskSet.h>
#include <util/RuntimeProperty.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace osapi {

/// Post-filters of systemMounts.
struct MountsFlags {
    static constexpr std::uint8_t OneMountPerDevice = 1;
    static constexpr std::uint8_t OnlyMountsWithSpace = 2;
    std::uint8_t bits = 0;
};

/// The runtime properties systemMounts reads anew at every call.
struct MountsSettings {
    static constexpr std::string_view DISABLE_FILESYSTEM_ENFORCEMENT =
        "debugDisableFilesystemEnforcement";
    static constexpr std::string_view ALLOW_NETWORK_FILESYSTEM =
        "optionAllowNetworkFilesystemNative";
    static constexpr std::string_view REPORT_DISK_SERIAL = "debugReportDiskSerialNative";

    /// true: every file-system type is taken, not only the local and network ones.
    util::RuntimeBooleanProperty disableFilesystemEnforcement;
    /// Network types whose mounts are resolved and statvfs'd: a type qualifies when its name
    /// occurs anywhere in the text.
    util::RuntimeStringProperty allowNetworkFilesystem;
    /// true: the block devices are read for serial numbers.
    util::RuntimeBooleanProperty reportDiskSerial;
};

inline constexpr std::array<std::string_view, 28> localFileSystemTypes = {
    "acfs",   "ext",   "ext2",    "ext3",    "ext4",       "btrfs",       "ecryptfs",
    "hfs",    "hpfs",  "iso9660", "jfs",     "lvm_member", "lvm2_member", "minix",
    "msdos",  "ncpfs", "ntfs",    "overlay", "reiserfs",   "squashfs",    "sysv",
    "umsdos", "vfat",  "tmpfs",   "vxfs",    "xfs",        "xiafs",       "zfs"};

inline constexpr std::array<std::string_view, 8> networkFileSystemTypes = {
    "gpfs", "cifs", "smb", "nfs", "nfs4", "fuse.glusterfs", "gfs2", "ceph"};

/// Keeps one mount per device name: fewest path separators, then shortest, then smallest.
void keepOneMountPerDevice(info::DiskSet& disks);

/// Drops the mounts without space figures.
void dropMountsWithoutSpace(info::DiskSet& disks);

/// (host, LUN) of a SCSI address "host:channel:target:lun" of four signed 32-bit decimals.
std::optional<std::pair<int, int>> parseScsiAddress(std::string_view text) noexcept;

} // namespace osapi
