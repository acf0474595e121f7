#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace osapi {

/// The file-system types a block device is known to carry.
enum class FileSystemType : std::uint8_t {
    unknown,
    ext,
    ext2,
    ext3,
    ext4,
    btrfs,
    cifs,
    ecryptfs,
    hfs,
    hpfs,
    iso9660,
    jfs,
    lvm_member,
    lvm2_member,
    minix,
    msdos,
    ncpfs,
    nfs,
    ntfs,
    reiserfs,
    smb,
    squashfs,
    swap,
    sysv,
    umsdos,
    tmpfs,
    vfat,
    xfs,
    xiafs,
    zfs,
};

/// The value a text names ("ext4" or "FileSystemType::ext4"); exact and case-sensitive.
std::optional<FileSystemType> fileSystemTypeFromText(std::string_view text) noexcept;

/// The enumerator's name.
std::string_view toString(FileSystemType type) noexcept;

} // namespace osapi
