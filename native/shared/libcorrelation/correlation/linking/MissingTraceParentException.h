#pragma once

#include <util/BaseException.h>

namespace correlation {

/// W3C trace context with a tracestate but no traceparent, and no usable own tag.
class MissingTraceParentException : public util::BaseException {
public:
    MissingTraceParentException() : BaseException("Missing W3C TraceParent") {}
    const char* getName() const noexcept override { return "MissingTraceParentException"; }
};

} // namespace correlation
