#pragma once

#include <util/ThrowWithLocation.h>

namespace util {

/// A once-initialiser re-entered by the thread that runs it.
class RecursionException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util
