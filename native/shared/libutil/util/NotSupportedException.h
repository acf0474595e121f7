#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// An operation that this object does not support.
class NotSupportedException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
