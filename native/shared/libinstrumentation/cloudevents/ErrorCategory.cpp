#include <cloudevents/ErrorCategory.h>

#include <array>
#include <string>

namespace cloudevents {

const char* ErrorCategory::name() const noexcept
{
    return "cloudevents";
}

std::string ErrorCategory::message(int code) const
{
    static constexpr std::array<const char*, 18> messages{
        "no error",
        "unsupported CCSID",
        "provided data buffer is too small to fit the content",
        "Incorrect number of bits set in bitset",
        "data source already set",
        "extractor ID has already been set",
        "value was not found",
        "value not initialized",
        "match error",
        "assertion failed",
        "throttled",
        "value is nullptr but should not be",
        "parser encountered an empty configuration",
        "rule ignored",
        "limit ignored",
        "not expected",
        "expected failure",
        "unsupported value type",
    };
    if (code < 0 || static_cast<std::size_t>(code) >= messages.size()) {
        return "unknown";
    }
    return messages[static_cast<std::size_t>(code)];
}

const ErrorCategory& ErrorCategory::instance() noexcept
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const category = new ErrorCategory();
    return *category;
}

} // namespace cloudevents
