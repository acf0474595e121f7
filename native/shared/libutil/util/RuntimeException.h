#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// Run-time failures without a more specific class.
class RuntimeException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
