#pragma once

// The text form every record prints when its validity rule fails.

namespace osapi::info::detail {

inline constexpr const char* INVALID_RECORD_TEXT = R"~({"isValid()": false})~";

} // namespace osapi::info::detail
