#pragma once

#include <cstdint>

namespace util::sto {

/// The value type of an event property. Definitions come from the configuration, so a value
/// outside this list can occur and has to be refused where it matters.
enum class PropertyType : std::uint32_t {
    STRING = 0,
    BOOL = 1,
    INT16 = 2,
    INT32 = 3,
    INT64 = 4,
    UINT16 = 5,
    UINT32 = 6,
    UINT64 = 7,
};

} // namespace util::sto
