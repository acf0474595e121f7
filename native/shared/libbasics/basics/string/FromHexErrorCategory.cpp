#include <basics/string/FromHexErrorCategory.h>

namespace basics::string {

const FromHexErrorCategory& FromHexErrorCategory::instance()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const category = new FromHexErrorCategory();
    return *category;
}

const char* FromHexErrorCategory::name() const noexcept
{
    return "fromHex";
}

std::string FromHexErrorCategory::message(int code) const
{
    switch (static_cast<FromHexError>(code)) {
    case FromHexError::ok:
        return "no error";
    case FromHexError::oddLength:
        return "input length need to be even";
    case FromHexError::notHexDigit:
        return "input characters need to be [0-9a-fA-F]";
    case FromHexError::nullInput:
        return "input is nullptr";
    }
    return "unknown";
}

std::error_code make_error_code(FromHexError error) noexcept
{
    return {static_cast<int>(error), FromHexErrorCategory::instance()};
}

} // namespace basics::string
