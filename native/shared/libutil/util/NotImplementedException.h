#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// An operation without an implementation.
class NotImplementedException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
