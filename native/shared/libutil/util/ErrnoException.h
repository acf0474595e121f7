#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A failed system call of the interprocess mutex.
class ErrnoException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
