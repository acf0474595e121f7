#pragma once

// The library's own printf engine. It formats into a caller's buffer without the C library's
// printf family, its locale or its floating-point printing, and never allocates. Its
// conversions are close to ISO C but not identical:
//   - h and hh read 16-bit values; l, ll, q, t and z read 64-bit values; %hhn stores 8 bits;
//   - %p prints bare lower-case hex, and a second p right after it belongs to the directive;
//   - floating-point digits come from a classic digit generator: %e of 0 is 0.000000e-01,
//     %g drops the leading 0 (".5") and writes exponents without padding ("1.e+6");
//   - nan and inf are printed in lower case without a sign;
//   - unknown conversions are printed literally ("%y"), a lone trailing % prints nothing.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace basics::format {

// Where the engine writes: the next byte and one past the last byte it may write.
// A null cursor makes the engine count characters without writing any.
// A callback that needs context of its own can derive from this and cast back.
struct OutputState {
    char* cursor = nullptr;
    char* limit = nullptr;
};

// Called when a character is due while the cursor has reached the limit. It may move the
// cursor and the limit (to a fresh or larger buffer, or the cursor to null to only count on)
// and returns 0 to go on or any other value to stop the formatting. If it returns 0 without
// making room, the character is counted but not written.
using FullCallback = int (*)(OutputState& state);

// Formats into the state's buffer. Returns the number of characters produced, counting those
// that were not written, or -1 when the callback (or a null callback) stopped it. On a normal
// end the cursor points after the last character written; no terminating zero is written.
int32_t vprintfTo(FullCallback callback, OutputState& state, const char* format, va_list args);

// Bounded formatting. With size 0 (or a null buffer) nothing is written and the length of the
// complete output is returned. Otherwise at most size - 1 characters and a terminating zero are
// written; the result is the complete length when it fitted and size - 1 when it was cut, so a
// result of size - 1 means "possibly cut". The caller's argument list is not consumed.
int vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

int snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace basics::format
