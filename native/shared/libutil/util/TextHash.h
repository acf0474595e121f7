#pragma once

#include <cstdint>
#include <string_view>

namespace util {

// A hash of a text that is the same in every process and every run, for identifier texts
// that are stored as numbers too: MurmurHash64A of the text's bytes with the agent's seed.
std::uint64_t hashText(std::string_view text) noexcept;

} // namespace util
