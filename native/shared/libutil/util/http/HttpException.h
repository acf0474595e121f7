#pragma once

#include <util/BaseException.h>

namespace util::http {

/// A failed HTTP exchange: a transfer error or an unexpected result code.
class HttpException : public BaseException {
public:
    using BaseException::BaseException;
    const char* getName() const noexcept override;
};

} // namespace util::http
