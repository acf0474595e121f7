#pragma once

#include <cstdint>

namespace virtualization::paas {

/// "/app/.heroku" is a directory (the process-grouping library's probe).
bool isHeroku();
/// The control-group (version 1) memory limit in whole MiB; 0 when the file is missing (as
/// under version 2) or does not start with a number.
std::int64_t getCgroupMemoryLimitMiB();

} // namespace virtualization::paas
