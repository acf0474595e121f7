#pragma once

#include <cstdint>

namespace instrumentation::core {

/// The type of a captured value (correlation::CaptureValue). It sits with the tracing core,
/// which holds such values, below the instrumentation layer that names it.
enum CaptureType : std::int32_t {
    CAPTURE_TYPE_UNDEFINED = 0,
    CAPTURE_TYPE_BOOLEAN = 1,
    CAPTURE_TYPE_CHARACTER = 2,
    CAPTURE_TYPE_INTEGER = 3,
    CAPTURE_TYPE_DOUBLE = 4,
    CAPTURE_TYPE_STRING = 5,
    CAPTURE_TYPE_NULL = 6,
    CAPTURE_TYPE_FLOAT = 7,
};

} // namespace instrumentation::core
