#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A value outside its range. Prints as "BaseException", like its base.
class OutOfRangeException : public BaseException {
public:
    using BaseException::BaseException;
};

} // namespace util
