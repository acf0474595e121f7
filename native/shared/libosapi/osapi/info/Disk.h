#pragma once

#include <osapi/Bytes.h>

#include <fmt/format.h>

#include <bitset>
#include <cstdint>
#include <string>

namespace osapi::info {

/// One mounted disk: where it is mounted, its space and its I/O counters.
struct Disk {
    enum Flags { HasSpace = 0, HasIo = 1, HasRawIo = 2 };

    struct Mount {
        std::string mountPoint;
        std::string mountPath;
        std::string deviceName;
        std::string deviceNameFromDiskStats;
        std::string fileSystemType;
        std::string mountOptions;
        std::string diskId;
        std::uint64_t diskIdMajor = 0;
        std::uint64_t diskIdMinor = 0;
        std::int32_t deviceNumber = 0;
        std::int32_t physicalDiskNumber = 0;
        std::int32_t scsiPort = 0;
        std::int32_t scsiLun = 0;
    };

    struct Space {
        Bytes total{0};
        Bytes used{0};
        Bytes available{0};
        std::uint64_t totalNodes = 0;
        std::uint64_t usedNodes = 0;
    };

    struct Io {
        Bytes bytesRead{0};
        Bytes bytesWritten{0};
        std::uint64_t countRead = 0;
        std::uint64_t countWrite = 0;
    };

    struct RawIo {
        std::uint64_t readTimeTicks = 0;
        std::uint64_t writeTimeTicks = 0;
        std::uint64_t idleTimeTicks = 0;
        std::uint64_t queueDepth = 0;
        std::uint64_t readTime = 0;
        std::uint64_t writeTime = 0;
        std::uint64_t totalTime = 0;
        std::uint64_t totalTimeWeighted = 0;
    };

    Mount mount;
    std::string serial; // not part of the text form
    Space space;
    Io io;
    RawIo rawIo;
    std::uint64_t diskPerfErrorCode = 0;
    std::bitset<3> flags;
};

} // namespace osapi::info

template <>
struct fmt::formatter<osapi::info::Disk::Mount> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::Disk::Mount& m, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"mountPoint": "{}", "mountPath": "{}", "deviceName": "{}", "deviceNameFromDiskStats": "{}", "fileSystemType": "{}", "mountOptions": "{}", "diskId": "{}", "diskIdMajor": "{}", "diskIdMinor": "{}", "deviceNumber": "{}", "physicalDiskNumber": "{}", "scsiPort": "{}", "scsiLun": "{}"}})~",
            m.mountPoint, m.mountPath, m.deviceName, m.deviceNameFromDiskStats, m.fileSystemType,
            m.mountOptions, m.diskId, m.diskIdMajor, m.diskIdMinor, m.deviceNumber,
            m.physicalDiskNumber, m.scsiPort, m.scsiLun);
    }
};

template <>
struct fmt::formatter<osapi::info::Disk::Space> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::Disk::Space& s, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"total": "{}", "used": "{}", "available": "{}", "totalNodes": {}, "usedNodes": {}}})~",
            s.total, s.used, s.available, s.totalNodes, s.usedNodes);
    }
};

template <>
struct fmt::formatter<osapi::info::Disk::Io> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::Disk::Io& io, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"bytesRead": "{}", "bytesWritten": "{}", "countRead": {}, "countWrite": {}}})~",
            io.bytesRead, io.bytesWritten, io.countRead, io.countWrite);
    }
};

template <>
struct fmt::formatter<osapi::info::Disk::RawIo> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::Disk::RawIo& r, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"readTimeTicks": {}, "writeTimeTicks": {}, "idleTimeTicks": {}, "queueDepth": {}, "readTime": {}, "writeTime": {}, "totalTime": {}, "totalTimeWeighted": {}}})~",
            r.readTimeTicks, r.writeTimeTicks, r.idleTimeTicks, r.queueDepth, r.readTime,
            r.writeTime, r.totalTime, r.totalTimeWeighted);
    }
};

template <>
struct fmt::formatter<osapi::info::Disk> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::Disk& d, FormatContext& ctx) const -> decltype(ctx.out())
    {
        using Flags = osapi::info::Disk::Flags;
        return fmt::format_to(
            ctx.out(),
            R"~({{"mount": {}, "space": {}, "io": {}, "rawIo": {}, "diskPerfErrorCode": {}, "flags[osapi::info::Disk::Flags::HasSpace]": {}, "flags[osapi::info::Disk::Flags::HasIo]": {}, "flags[osapi::info::Disk::Flags::HasRawIo]": {}}})~",
            d.mount, d.space, d.io, d.rawIo, d.diskPerfErrorCode,
            static_cast<bool>(d.flags[Flags::HasSpace]), static_cast<bool>(d.flags[Flags::HasIo]),
            static_cast<bool>(d.flags[Flags::HasRawIo]));
    }
};
