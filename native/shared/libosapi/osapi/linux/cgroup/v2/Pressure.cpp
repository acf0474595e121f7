/*
 * Reads one of four pressure files of a cgroup v2 cgroup and returns the parsed values, or an
 * error that names the file. The public functions differ only in the controller, file name,
 * once-flag and function name they hand to the shared readPressure, which calls CgroupParser and
 * rewraps its error. Apart from those flags this code keeps no state between calls.
 */
#include <osapi/linux/cgroup/v2/Pressure.h>

#include <osapi/linux/CgroupParser.h>
#include <osapi/linux/detail/CgroupLog.h>

#include <atomic>

namespace osapi::linux::cgroup::v2 {

namespace {

/// The pressure file of the controller, its errors wrapped as "Failed to parse '<file>': …".
tl::expected<info::ContainerPressureValues, util::Result>
readPressure(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath,
             Controller controller, const char* file, std::atomic_flag& once,
             std::string_view reader)
{
    auto values = CgroupParser::parsePressureInfo(mounts, cgroupPath, controller, file, once, log);
    if (!values) {
        return tl::make_unexpected(
            util::Result(fmt::format("Failed to parse '{}': {}", file, values.error())));
    }
    // Only a successful read is logged by this code; a failure goes back to the caller as the
    // wrapped error.
    linux::detail::logDebug(log, "{}: cgroup v2 {}: {}: {}", reader, cgroupPath, file, *values);
    return values;
}

} // namespace

namespace cpu {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    // Static, so every call passes the same flag. It sits here and not in readPressure because
    // there the four files would share one flag.
    static std::atomic_flag once;
    // The macro yields the name of the function it is expanded in, so it has to stand here: inside
    // readPressure the log line would open with the helper's name.
    return readPressure(log, mounts, cgroupPath, Controller::cpu, "cpu.pressure", once,
                        ZQ_CGROUP_FUNCTION);
}
} // namespace cpu

namespace memory {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag once;
    return readPressure(log, mounts, cgroupPath, Controller::memory, "memory.pressure", once,
                        ZQ_CGROUP_FUNCTION);
}
} // namespace memory

namespace io {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag once;
    return readPressure(log, mounts, cgroupPath, Controller::io, "io.pressure", once,
                        ZQ_CGROUP_FUNCTION);
}
} // namespace io

namespace irq {
tl::expected<info::ContainerPressureValues, util::Result>
pressureInfo(util::Log* log, const CgroupMounts& mounts, const std::string& cgroupPath)
{
    static std::atomic_flag once;
    return readPressure(log, mounts, cgroupPath, Controller::irq, "irq.pressure", once,
                        ZQ_CGROUP_FUNCTION);
}
} // namespace irq

} // namespace osapi::linux::cgroup::v2
