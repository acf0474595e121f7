#pragma once

#include <system_error>

namespace osapi {

/// Codes of the "osapi" error category: answers that cannot exist on this platform or
/// inputs that do not allow one.
enum class ErrorCode : int {
    NotImplemented = 1,
    NotSupported = 2,
    RequiredInputNotAvailable = 3,
    InvalidData = 4,
    UnrecoverableError = 5,
};

/// The one "osapi" category of the process.
const std::error_category& getErrorCategory() noexcept;

inline std::error_code make_error_code(ErrorCode code) noexcept
{
    return {static_cast<int>(code), getErrorCategory()};
}

} // namespace osapi

template <>
struct std::is_error_code_enum<osapi::ErrorCode> : std::true_type {
};
