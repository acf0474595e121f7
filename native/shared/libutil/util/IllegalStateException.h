#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A call in the wrong state; the message is the failed check ("!mStarted").
class IllegalStateException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
