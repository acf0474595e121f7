#pragma once

#include <cstdint>

namespace agent {

/// The role of the process in a forking server. DEFAULT and COMPANION processes talk to the
/// server themselves; MASTER and WORKER processes do not.
enum class ProcessType : std::int32_t { DEFAULT = 0, MASTER = 1, COMPANION = 2, WORKER = 3 };

/// "DEFAULT", "MASTER", "COMPANION" or "WORKER"; "INVALID" for any other number.
const char* getProcessTypeName(ProcessType type) noexcept;

} // namespace agent
