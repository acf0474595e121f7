#include <osapi/FileSystemType.h>

#include <array>

namespace osapi {

namespace {

constexpr std::array<std::string_view, 30> NAMES = {
    "unknown", "ext",   "ext2",    "ext3",     "ext4",       "btrfs",       "cifs",  "ecryptfs",
    "hfs",     "hpfs",  "iso9660", "jfs",      "lvm_member", "lvm2_member", "minix", "msdos",
    "ncpfs",   "nfs",   "ntfs",    "reiserfs", "smb",        "squashfs",    "swap",  "sysv",
    "umsdos",  "tmpfs", "vfat",    "xfs",      "xiafs",      "zfs"};

} // namespace

std::optional<FileSystemType> fileSystemTypeFromText(std::string_view text) noexcept
{
    constexpr std::string_view PREFIX = "FileSystemType::";
    if (text.substr(0, PREFIX.size()) == PREFIX) {
        text.remove_prefix(PREFIX.size());
    }
    for (std::size_t i = 0; i < NAMES.size(); ++i) {
        if (NAMES[i] == text) {
            return static_cast<FileSystemType>(i);
        }
    }
    return std::nullopt;
}

std::string_view toString(FileSystemType type) noexcept
{
    const auto index = static_cast<std::size_t>(type);
    return index < NAMES.size() ? NAMES[index] : NAMES[0];
}

} // namespace osapi
