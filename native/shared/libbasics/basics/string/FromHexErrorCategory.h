#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace basics::string {

/// Why fromHex failed.
enum class FromHexError : std::int32_t {
    ok = 0,
    oddLength = 1,   // "input length need to be even"
    notHexDigit = 2, // "input characters need to be [0-9a-fA-F]"
    nullInput = 3,   // "input is nullptr"
};

/// Error category "fromHex"; one process-wide instance.
class FromHexErrorCategory final : public std::error_category {
public:
    static const FromHexErrorCategory& instance();

    const char* name() const noexcept override;
    std::string message(int code) const override;

private:
    FromHexErrorCategory() = default;
};

std::error_code make_error_code(FromHexError error) noexcept;

} // namespace basics::string

template <>
struct std::is_error_code_enum<basics::string::FromHexError> : std::true_type {
};
