#pragma once

#include <util/BaseException.h>

namespace correlation {

/// A traceparent that does not parse, and no usable own tag.
class SyntaxErrorTraceParentException : public util::BaseException {
public:
    SyntaxErrorTraceParentException() : BaseException("Wrong Syntax of W3C TraceParent") {}
    const char* getName() const noexcept override { return "SyntaxErrorTraceParentException"; }
};

} // namespace correlation
