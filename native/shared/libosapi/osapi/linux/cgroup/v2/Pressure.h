#pragma once

// The cgroup v2 pressure readers: "cpu.pressure", "memory.pressure", "io.pressure" and
// "irq.pressure" of the cgroup. `log` may be null; the values go at level debug.

#include <osapi/info/ContainerPressureValues.h>
#include <osapi/linux/CgroupMounts.h>

#include <tl/expected.hpp>

#include <string>

namespace util {
class Log;
} // namespace util

namespace osapi::linux::cgroup::v2 {

namespace cpu {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
} // namespace cpu

namespace memory {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
} // namespace memory

namespace io {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
} // namespace io

namespace irq {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath);
} // namespace irq

} // namespace osapi::linux::cgroup::v2
