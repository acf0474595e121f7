#pragma once

#include <util/ProcessGroupIdResult.h>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::container {

enum CONTAINER_TYPE : int { CONTAINER_TYPE_UNKNOWN = 0, CONTAINER_TYPE_DOCKER = 1, CONTAINER_TYPE_LXC = 2 };

/// "unknown", "Docker", "LXC"; "unknown" for any other value.
const char* toString(CONTAINER_TYPE type) noexcept;

/// The container technology named in the control groups of process 1 (below the platform file
/// root); unknown when neither is. Never throws; the debug log may be null.
CONTAINER_TYPE get_container_type(const util::DebugLog* debugLog);

} // namespace virtualization::container

namespace virtualization {

/// The process-grouping library's answer for the agent's process-group record (may be null).
bool isRunningInContainer(const util::ProcessGroupIdResult* result);

} // namespace virtualization
