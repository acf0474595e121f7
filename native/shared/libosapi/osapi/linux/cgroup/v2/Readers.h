#pragma once

// The cgroup v2 readers of a cgroup's CPU and memory figures. `log` may be null; lines go
// at level debug (the container state hands in the log of the area's debug bit).

#include <osapi/info/ContainerCpuLimits.h>
#include <osapi/info/ContainerCpuShares.h>
#include <osapi/info/ContainerCpuStats.h>
#include <osapi/info/ContainerMemoryLimits.h>
#include <osapi/info/ContainerMemoryStats.h>
#include <osapi/linux/CgroupMounts.h>

#include <tl/expected.hpp>

#include <string>

namespace util {
class Log;
} // namespace util

namespace osapi::linux::cgroup::v2 {

namespace cpu {
tl::expected<info::ContainerCpuStats, util::Result>
stats(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
tl::expected<info::ContainerCpuLimits, util::Result>
limits(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
tl::expected<info::ContainerCpuShares, util::Result>
shares(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
} // namespace cpu

namespace memory {
tl::expected<info::ContainerMemoryLimits, util::Result>
limits(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
/// Never fails: what can't be read stays 0.
tl::expected<info::ContainerMemoryStats, util::Result>
stats(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
} // namespace memory

} // namespace osapi::linux::cgroup::v2
