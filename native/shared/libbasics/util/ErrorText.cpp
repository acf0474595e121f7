#include <util/ErrorText.h>

#include <cstring>

namespace util {

std::string errorNumberText(int code)
{
    if (const char* text = ::strerrordesc_np(code)) {
        return text;
    }
    return "Unknown error " + std::to_string(code);
}

std::string errorCodeText(const std::error_code& code)
{
    const std::error_category& category = code.category();
    if (category == std::system_category() || category == std::generic_category()) {
        return errorNumberText(code.value());
    }
    return category.message(code.value());
}

} // namespace util
