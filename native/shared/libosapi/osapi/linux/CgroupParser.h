#pragma once

#include <osapi/info/ContainerPressureValues.h>
#include <osapi/linux/CgroupMounts.h>
#include <osapi/linux/cgroup/Controller.h>

#include <tl/expected.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace osapi::linux {

/// The kind of a line of a pressure file.
enum class PressureInfoLineType : std::uint8_t { some, full };

/// Opens one control file of a cgroup controller and turns its text into typed values. No
/// state, no cache: every call reads the file again. Nothing throws; failures are values.
///
/// Each reading site owns a static once-flag: the first read at that site with a log writes
/// the file's whole content at level info, so the log shows what the readers saw once.
class CgroupParser {
public:
    template <typename T>
    using Expected = tl::expected<T, util::Result>;

    /// The opened control file: its full path (for messages) and its content.
    struct OpenedFile {
        std::string path;
        std::istringstream stream;
    };

    /// A list form of a CPU range is refused above this many numbers (the count alone is
    /// computed without a list, whatever its size).
    static constexpr std::int64_t MAX_RANGE_LIST_SIZE = 1 << 16;

    static Expected<OpenedFile> openFile(const CgroupMounts& mounts, const std::string& cgroupPath,
                                         cgroup::Controller controller,
                                         const std::filesystem::path& file, std::atomic_flag& once,
                                         util::Log* log);

    /// One item by formatted input (T: unsigned long, long or std::string, one word).
    template <typename T>
    static Expected<T> value(const CgroupMounts& mounts, const std::string& cgroupPath,
                             cgroup::Controller controller, const std::filesystem::path& file,
                             std::atomic_flag& once, util::Log* log);

    /// N items by formatted input, in file order.
    template <typename T, std::size_t N>
    static Expected<std::array<T, N>>
    values(const CgroupMounts& mounts, const std::string& cgroupPath, cgroup::Controller controller,
           const std::filesystem::path& file, std::atomic_flag& once, util::Log* log);

    /// The values of the searched keys of a "key value" file; reading stops when all were
    /// found. A missing key fails unless `keysAreOptional`, which returns what was found.
    template <typename T, bool keysAreOptional>
    static Expected<std::map<std::string, T>>
    keyValues(const CgroupMounts& mounts, const std::string& cgroupPath,
              cgroup::Controller controller, const std::filesystem::path& file,
              std::set<std::string> keys, std::atomic_flag& once, util::Log* log);

    /// The non-empty pieces of the whole file between delimiters (line ends included).
    static Expected<std::vector<std::string>>
    delimitedValues(const CgroupMounts& mounts, const std::string& cgroupPath,
                    cgroup::Controller controller, const std::filesystem::path& file,
                    char delimiter, std::atomic_flag& once, util::Log* log);

    /// "a" or "a<delimiter>b" (decimal, 0 <= a <= b) as the list a..b; refused above
    /// MAX_RANGE_LIST_SIZE numbers.
    static Expected<std::vector<int>> positiveNumbersFromRange(const std::string& range,
                                                               char delimiter);

    /// How many numbers the comma-separated ranges of the file list (repeats counted).
    static Expected<std::int32_t>
    positiveNumbersCount(const CgroupMounts& mounts, const std::string& cgroupPath,
                         cgroup::Controller controller, const std::filesystem::path& file,
                         std::atomic_flag& once, util::Log* log, bool removeWhitespace);

    /// Whether the control file exists; false when the controller can't be resolved.
    static bool exists(const CgroupMounts& mounts, const std::string& cgroupPath,
                       cgroup::Controller controller, const std::filesystem::path& file,
                       util::Log* log);

    /// One line "some|full avg10=… avg60=… avg300=… total=…".
    static Expected<info::ContainerPressureValues::ContainerPressureValue>
    parsePressureInfoLine(std::string_view line, PressureInfoLineType type);

    /// The "some" line and, when present, the "full" line of a pressure file.
    static Expected<info::ContainerPressureValues>
    parsePressureInfo(const CgroupMounts& mounts, const std::string& cgroupPath,
                      cgroup::Controller controller, const std::filesystem::path& file,
                      std::atomic_flag& once, util::Log* log);
};

namespace cgroup {

/// The words of "cgroup.controllers" of the cgroup (cgroup v2 only).
tl::expected<std::unordered_set<std::string>, util::Result>
enabledControllers(const CgroupMounts& mounts, util::Log* log, const std::string& cgroupPath);

/// Whether "cgroup.controllers" of the cgroup names the controller.
tl::expected<bool, util::Result> isControllerEnabled(Controller controller,
                                                     const CgroupMounts& mounts, util::Log* log,
                                                     const std::string& cgroupPath);

/// The limit in bytes, or 0 for the "no limit" value: anything from the largest multiple of
/// the page size up to the largest signed 64-bit number.
std::int64_t normalizeMemoryLimit(std::int64_t value, int pageSize) noexcept;

} // namespace cgroup

} // namespace osapi::linux

template <>
struct util::EnumNames<osapi::linux::PressureInfoLineType> {
    static constexpr std::string_view NAME = "PressureInfoLineType";
    static const char* shortName(osapi::linux::PressureInfoLineType value) noexcept;
};

template <>
struct fmt::formatter<osapi::linux::PressureInfoLineType>
    : util::EnumFormatter<osapi::linux::PressureInfoLineType> {
};
