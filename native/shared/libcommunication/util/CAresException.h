#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A failure of the c-ares resolver library; the message is c-ares' text for the code.
class CAresException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
