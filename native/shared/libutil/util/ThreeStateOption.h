#pragma once

#include <cstdint>
#include <string>

namespace util {

/// A setting that is on, off, or left to the agent to decide.
enum class ThreeStateOption : std::int32_t {
    NO = 0,
    YES = 1,
    AUTO = -1,
};

/// "NO", "YES", "AUTO", or "ThreeStateOption(<n>)" for any other number.
std::string toString(ThreeStateOption value);

} // namespace util
