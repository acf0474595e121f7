#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// An index past its bound (see util::detail::throwIndexOutOfBounds).
class IndexOutOfBoundsException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
