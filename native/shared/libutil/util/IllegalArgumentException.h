#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A rejected argument; the message is the failed check ("log != nullptr") or
/// "Illegal argument" for a null pointer.
class IllegalArgumentException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
