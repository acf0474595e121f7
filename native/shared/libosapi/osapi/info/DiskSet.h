/*
 * Keeps the disks of one reading sorted and unique by mount point through a custom comparator, and
 * prints them as a bracketed list in that order.
 */
#pragma once

#include <osapi/info/Disk.h>

#include <set>

namespace osapi::info {

/// Orders disks by mount point.
struct DiskByMountPoint {
    bool operator()(const Disk& a, const Disk& b) const noexcept
    {
        // Two disks with the same mount point count as equivalent, so inserting the second leaves
        // the set unchanged whatever its other fields hold.
        return a.mount.mountPoint < b.mount.mountPoint;
    }
};

/// The disks of one reading, one per mount point.
using DiskSet = std::set<Disk, DiskByMountPoint>;

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::DiskSet> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::DiskSet& disks, FormatContext& ctx) const -> decltype(ctx.out())
    {
        auto out = fmt::format_to(ctx.out(), "[");
        const char* separator = "";
        for (const osapi::info::Disk& disk : disks) {
            out = fmt::format_to(out, "{}{}", separator, disk);
            separator = ",\n";
        }
        return fmt::format_to(out, "]");
    }
};
