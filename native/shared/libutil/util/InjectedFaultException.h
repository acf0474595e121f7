#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A failure made on purpose by fault injection.
class InjectedFaultException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
