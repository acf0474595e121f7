#pragma once

#include <string>

namespace util {

/// Standard Base64 (RFC 4648): the alphabet with "+" and "/", "=" padding, no line breaks.
class Base64 {
public:
    /// The Base64 text of the bytes from `from` up to `to`; `to` before `from` fails an
    /// assertion.
    static std::string encode(std::string::const_iterator from, std::string::const_iterator to);
};

} // namespace util
