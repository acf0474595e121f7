#pragma once

#include <cstdint>

namespace agent {

/// The type of an option's field; the numbers are stored in each option.
enum class OptionType : std::int32_t {
    STRING = 0,                  ///< util::String
    BOOLEAN = 1,                 ///< bool
    THREESTATE = 2,              ///< util::ThreeStateOption
    LONG = 3,                    ///< int64_t, times the multiplier
    HEX_UINT64 = 4,              ///< uint64_t written in hexadecimal
    SIZE = 5,                    ///< size_t, with "KiB" and "MiB" units
    UINT64 = 6,                  ///< uint64_t
    LOGLEVEL = 7,                ///< int32_t log level, 0 (finest) to 8 (none)
    STD_STRING = 8,              ///< std::string
    STD_CHRONO_MILLISECONDS = 9, ///< std::chrono::milliseconds, times the multiplier
};

} // namespace agent
