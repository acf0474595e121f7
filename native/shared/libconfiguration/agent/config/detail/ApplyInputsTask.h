#pragma once

#include <map>
#include <string>

namespace agent::config::detail {

/// One option source: applied in ascending order, each overwriting what earlier ones wrote.
struct ApplyInputsTask {
    int order = 0;
    /// Option name to value text.
    std::map<std::string, std::string> arguments;
    bool useInprocStore = false;
    bool useEnvironment = false;
};

} // namespace agent::config::detail
