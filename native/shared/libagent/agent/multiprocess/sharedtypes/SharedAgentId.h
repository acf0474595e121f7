#pragma once

#include <cstdint>

namespace agent::multiprocess::sharedtypes {

/// The companion's agent id, written once by the companion into the named object
/// "SharedAgentId".
struct SharedAgentId {
    struct S {
        std::uint64_t value = 0;
    };
    static constexpr const char* OBJECT_NAME = "SharedAgentId";
};

} // namespace agent::multiprocess::sharedtypes
