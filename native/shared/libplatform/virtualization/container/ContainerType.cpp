#include <virtualization/container/ContainerType.h>

#include <virtualization/PlatformEndpoints.h>
#include <virtualization/detail/DetectionLog.h>

#include <osapi/FileReader.h>
#include <util/BaseException.h>
#include <util/DebugLog.h>
#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <locale>
#include <string>
#include <vector>

namespace virtualization::container {

namespace {

// A cgroup file of process 1 is a few lines per controller; anything beyond is not read.
constexpr std::size_t MAX_CGROUP_FILE_BYTES = 1024 * 1024;

std::string readLowerCase(const std::string& path)
{
    osapi::FileReader reader;
    std::vector<char> bytes;
    if (reader.open(path).isError() || reader.read(bytes, MAX_CGROUP_FILE_BYTES).isError()) {
        return {};
    }
    const std::locale locale;
    std::string text(bytes.begin(), bytes.end());
    for (char& c : text) {
        c = std::tolower(c, locale);
    }
    return text;
}

} // namespace

const char* toString(CONTAINER_TYPE type) noexcept
{
    switch (type) {
    case CONTAINER_TYPE_DOCKER:
        return "Docker";
    case CONTAINER_TYPE_LXC:
        return "LXC";
    default:
        return "unknown";
    }
}

CONTAINER_TYPE get_container_type(const util::DebugLog* debugLog)
{
    try {
        const std::string text =
            readLowerCase(PlatformEndpoints::current().file("/proc/1/cgroup"));
        if (text.find("docker") != std::string::npos) {
            return CONTAINER_TYPE_DOCKER;
        }
        if (text.find("lxc") != std::string::npos) {
            return CONTAINER_TYPE_LXC;
        }
        virtualization::detail::debug(debugLog, "Container detection: /proc/1/cgroup yielded nothing");
    } catch (const std::exception& e) {
        virtualization::detail::debug(debugLog,
                          "Container detection: Exception determining container type: {}",
                          util::getExceptionMessage(e));
    }
    return CONTAINER_TYPE_UNKNOWN;
}

} // namespace virtualization::container

namespace virtualization {

bool isRunningInContainer(const util::ProcessGroupIdResult* result)
{
    return processgroupid_isRunningInContainer(result);
}

} // namespace virtualization
