#pragma once

#include <osapi/info/ContainerMemoryStats.h>
#include <osapi/linux/CgroupMounts.h>

#include <atomic>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace osapi::linux::detail {

/// Where a cgroup version keeps the memory figures: the keys of "memory.stat" and the file of
/// the current use.
struct MemoryStatNames {
    const char* cache;
    const char* rss;
    const char* mappedFile; // rss counts only with it
    const char* inactiveFile;
    const char* currentFile;
};

/// The memory figures of both versions; never fails: what can't be read is logged (prefix
/// first) and stays 0. Each file has its reading site's once-flag.
info::ContainerMemoryStats readMemoryStats(util::Log* log, const CgroupMounts& mounts,
                                           const std::string& cgroupPath, std::string_view prefix,
                                           const MemoryStatNames& names, std::atomic_flag& statOnce,
                                           std::atomic_flag& currentOnce);

} // namespace osapi::linux::detail
