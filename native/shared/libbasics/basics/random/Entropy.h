#pragma once

// Seed material from cheap sources: the random device, process, thread, stack, code and heap
// addresses, the clock, a call counter, the host name and timing jitter.

#include <cstddef>
#include <cstdint>

namespace basics::random {

// Fills out[0..n) with words of entropy. Every call gathers anew, so two calls differ even
// when the random device fails. The host name and the jitter measurement (a few milliseconds)
// are taken once per process.
void fillEntropy(std::uint64_t* out, std::size_t n) noexcept;

} // namespace basics::random
