#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A failed assertion: "Assertion \"<condition>\" failed." and the optional text.
class AssertionErrorException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
