#pragma once

#include <osapi/Info.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent {

/// The agent's container state, created once while it sets up: the cgroup layout detected
/// with the log and debug bits of its OS information and the agent's controller filter.
/// Logs whether a state was activated; null (and the reason logged) when none was detected,
/// and the agent goes on without. The roots are those of the host unless a test says else.
std::unique_ptr<osapi::Info::ContainerState> createContainerState(
    util::Log* log, const osapi::InfoBase& osInfo,
    osapi::InfoBase::ControllerExclusionFnType controllerFilter,
    const std::filesystem::path& procRoot = osapi::Info::CGROUP_PROC_ROOT,
    const std::vector<std::string_view>& candidateRoots = osapi::Info::CGROUP_CANDIDATE_ROOTS);

} // namespace agent
