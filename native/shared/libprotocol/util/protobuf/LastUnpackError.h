#pragma once

// The current thread's record of the last failed unpack of a received message: the receive
// path clears it before unpacking and takes it after a failure, to log why the bytes were
// refused.

#include <cstdint>

namespace util::protobuf {

struct LastUnpackError {
    static constexpr unsigned TEXT_SIZE = 256;
    char text[TEXT_SIZE] = {};
    std::int32_t code = 0;
};

/// Empty text, code 0.
void clearLastUnpackError() noexcept;
/// Stores the code and at most 255 characters of the text (null is taken as empty).
void setLastUnpackError(std::int32_t code, const char* text) noexcept;
/// The record, printf-style formatted into at most 255 characters.
void setLastUnpackErrorf(std::int32_t code, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
/// Returns the current thread's record and clears it.
LastUnpackError takeLastUnpackError() noexcept;
/// The record's code.
inline std::int32_t lastUnpackErrorCode(const LastUnpackError& error) noexcept
{
    return error.code;
}

} // namespace util::protobuf
