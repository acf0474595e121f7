#include <osapi/Info.h>

#include <osapi/FileReader.h>
#include <osapi/ReaderRoutines.h>
#include <osapi/detail/RegularFile.h>
#include <osapi/profiler/IProfiler.h>

#include <basics/string/Unsigned.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace osapi {

namespace {

/// "<root><self|pid><file>" in a fixed buffer: the readers of single /proc values allocate
/// nothing on success.
struct ProcPath {
    char text[4096];

    ProcPath(std::string_view root, const std::int32_t* pid, std::string_view file) noexcept
    {
        const auto written =
            pid == nullptr ? fmt::format_to_n(text, sizeof text - 1, "{}self{}", root, file)
                           : fmt::format_to_n(text, sizeof text - 1, "{}{}{}", root, *pid, file);
        *written.out = '\0';
    }
};

util::Result readWorkingSetSize(std::string_view root, const std::int32_t* pid, Bytes& out)
{
    out = Bytes(0);
    const ProcPath path(root, pid, "/statm");
    char buffer[256];
    const ssize_t length = detail::readSmallFile(path.text, buffer, sizeof buffer - 1);
    if (length < 0) {
        const int error = errno;
        return util::Result(error, std::system_category(),
                            fmt::format("could not open '{}'", path.text));
    }
    buffer[length] = '\0';

    // "size resident shared text lib data dt", in pages.
    bool parsed = length > 0;
    long long resident = 0;
    if (parsed) {
        errno = 0;
        char* end = nullptr;
        (void)std::strtoll(buffer, &end, 10);
        const char* afterSize = end;
        resident = std::strtoll(afterSize, &end, 10);
        parsed = afterSize != buffer && end != afterSize && errno == 0;
    }
    if (!parsed) {
        const int error = errno;
        return util::Result(error, std::system_category(),
                            fmt::format("Could not parse '{}'", path.text));
    }
    errno = 0;
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize == -1) {
        return util::Result::fromErrno("Info::processMemoryWorkingSetSize");
    }
    out = Bytes(static_cast<long>(resident) * pageSize);
    return {};
}

} // namespace

Info::~Info() = default;

util::Result Info::processId(std::int32_t& out) const
{
    out = static_cast<std::int32_t>(::getpid());
    return {};
}

util::Result Info::processMemoryWorkingSetSize(Bytes& out) const
{
    out = Bytes(0);
    const auto scope = openProfilerScope(
        "virtual util::Result osapi::Info::processMemoryWorkingSetSize(osapi::Bytes&) const");
    return readWorkingSetSize(getProcRoot(), nullptr, out);
}

util::Result Info::processMemoryWorkingSetSize(std::int32_t pid, Bytes& out) const
{
    out = Bytes(0);
    const auto scope = openProfilerScope("virtual util::Result "
                                         "osapi::Info::processMemoryWorkingSetSize(int32_t, "
                                         "osapi::Bytes&) const");
    return readWorkingSetSize(getProcRoot(), &pid, out);
}

util::Result Info::processMajorPageFaults(std::int32_t pid, std::uint64_t& out) const
{
    out = 0;
    FileReader reader{std::string(getProcRoot())};
    StringList fields;
    util::Result result = readProcessFileSplit(fields, pid, "stat", splitProcStatLine, reader);
    if (result.isError()) {
        return result;
    }
    constexpr std::size_t MAJFLT = 11; // field 12 of proc(5), counted from 0
    if (fields.size() <= MAJFLT) {
        return util::Result(fmt::format("could not parse majflt: {} fields only", fields.size()));
    }
    try {
        out = basics::toUnsigned(fields[MAJFLT]);
    } catch (const std::exception& e) {
        return util::Result(fmt::format("could not parse majflt: {}", e.what()));
    }
    return {};
}

util::Result Info::processMajorPageFaults(std::uint64_t& out) const
{
    return processMajorPageFaults(0, out);
}

util::Result Info::processOpenHandlesCount(std::int32_t pid, std::uint64_t& out) const
{
    out = 0;
    const ProcPath path(getProcRoot(), &pid, "/fd");
    DIR* directory = ::opendir(path.text);
    if (directory == nullptr) {
        const int error = errno;
        return util::Result(error, std::system_category(),
                            fmt::format("Info::processOpenHandlesCount: failed for {}", path.text));
    }
    errno = 0;
    while (::readdir(directory) != nullptr) {
        ++out;
    }
    const int error = errno;
    ::closedir(directory);
    if (error != 0) {
        return util::Result(error, std::system_category(),
                            "Info::processOpenHandlesCount: readdir failed");
    }
    if (out > 1) {
        out -= 2; // "." and ".."
    }
    return {};
}

util::Result Info::processOpenHandlesCount(std::uint64_t& out) const
{
    return processOpenHandlesCount(static_cast<std::int32_t>(::getpid()), out);
}

util::Result Info::processUserName(std::string& out) const
{
    out.clear();
    const uid_t uid = ::geteuid();
    // getpwuid_r: getpwuid's static record is shared with every other caller of the process.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1U << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (error == 0 && found != nullptr && found->pw_name != nullptr) {
        out = found->pw_name;
    } else {
        out = std::to_string(uid);
    }
    return {};
}

} // namespace osapi
