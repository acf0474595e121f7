#include <agent/Option.h>

#include <agent/option/detail/OptionTypeTraits.h>

#include <basics/logging/LogLevel.h>
#include <basics/string/AsciiCase.h>

#include <util/Preconditions.h>
#include <util/StringFunctions.h>

#include <zq/boolean.h>

#include <apr_strings.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

namespace agent {

namespace {

template <OptionType OT>
typename option::detail::OptionTypeTraits<OT>::ValueType& field(void* target)
{
    return *static_cast<typename option::detail::OptionTypeTraits<OT>::ValueType*>(target);
}

std::string overflow(const char* text, const auto& current)
{
    return fmt::format("overflow parsing argument '{}' - using default '{}'", text, current);
}

/// How a number's text was read.
enum class Reading { NUMBER, INVALID, OVERFLOW };

bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/// The text without the blanks around it: a value from a file or a shell may carry them.
std::string_view trimmed(const char* text)
{
    std::string_view view(text);
    while (!view.empty() && isBlank(view.front())) {
        view.remove_prefix(1);
    }
    while (!view.empty() && isBlank(view.back())) {
        view.remove_suffix(1);
    }
    return view;
}

/// The whole text as one number: an optional sign ("-" only where `negative` is allowed) and
/// digits of the base, nothing after them. A reading of just the leading digits would take
/// "2abc" for 2 and "1e3" for 1 without a word.
template <typename Number>
Reading readWhole(std::string_view text, int base, Number& out)
{
    bool minus = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        minus = text.front() == '-';
        text.remove_prefix(1);
    }
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    // from_chars would take a second sign after ours.
    if (text.empty() || text.front() == '+' || text.front() == '-') {
        return Reading::INVALID;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error == std::errc::result_out_of_range) {
        return Reading::OVERFLOW;
    }
    if (error != std::errc() || end != text.data() + text.size()) {
        return Reading::INVALID;
    }
    if constexpr (std::is_signed_v<Number>) {
        const std::uint64_t limit =
            static_cast<std::uint64_t>(std::numeric_limits<Number>::max()) + (minus ? 1 : 0);
        if (magnitude > limit) {
            return Reading::OVERFLOW;
        }
        out = minus ? static_cast<Number>(0 - magnitude) : static_cast<Number>(magnitude);
    } else {
        // A negative unsigned value is out of the type's range, as the readers always said.
        if (minus) {
            return Reading::OVERFLOW;
        }
        out = magnitude;
    }
    return Reading::NUMBER;
}

std::string invalid(const char* text, const auto& current)
{
    return fmt::format("invalid argument '{}' - using default '{}'", text, current);
}

/// The whole decimal number times the multiplier; a product beyond int64 is an overflow.
Reading readScaledLong(const char* text, std::int64_t multiplier, std::int64_t& out)
{
    std::int64_t number = 0;
    const Reading reading = readWhole(trimmed(text), 10, number);
    if (reading != Reading::NUMBER) {
        return reading;
    }
    return __builtin_mul_overflow(number, multiplier, &out) ? Reading::OVERFLOW : Reading::NUMBER;
}

/// A size: digits, then optionally "kib" or "mib" in any case, blanks allowed between.
Reading readSize(const char* text, std::uint64_t& out)
{
    std::string_view view = trimmed(text);
    std::uint64_t unit = 1;
    if (view.size() > 3) {
        const std::string_view suffix = view.substr(view.size() - 3);
        if (basics::equalsAsciiIgnoringCase(suffix, "kib")) {
            unit = 1024;
        } else if (basics::equalsAsciiIgnoringCase(suffix, "mib")) {
            unit = 1048576;
        }
        if (unit != 1) {
            view.remove_suffix(3);
            while (!view.empty() && isBlank(view.back())) {
                view.remove_suffix(1);
            }
        }
    }
    std::uint64_t number = 0;
    const Reading reading = readWhole(view, 10, number);
    if (reading != Reading::NUMBER) {
        return reading;
    }
    return __builtin_mul_overflow(number, unit, &out) ? Reading::OVERFLOW : Reading::NUMBER;
}

/// The refusal of a text that is no number or beyond the type; the caller keeps its field.
std::string refusal(Reading reading, const char* text, const auto& current)
{
    return reading == Reading::OVERFLOW ? overflow(text, current) : invalid(text, current);
}

/// A scaled value as it was written.
std::int64_t unscaled(std::int64_t value, std::int64_t multiplier)
{
    return multiplier != 0 ? value / multiplier : value;
}

/// The refusal of a number outside the option's range; the caller keeps its field.
template <typename Number>
bool outOfRange(const std::optional<Option::RangeArgument>& range, Number number, const char* text,
                const auto& current, std::string& message)
{
    if (!range) {
        return false;
    }
    const bool below = std::cmp_less(number, range->minimum);
    const bool above = std::cmp_greater(number, range->maximum);
    if (!below && !above) {
        return false;
    }
    message = fmt::format("value '{}' out of range [{}, {}] - using default '{}'", text,
                          range->minimum, range->maximum, current);
    return true;
}

} // namespace

Option::Option(OptionType type, void* target, std::string_view name)
    : m_type(type), m_target(target)
{
    m_names.emplace_back(name);
}

Option::ApplyAliasNameResult Option::applyCtorArg(const AliasNameArgument& value)
{
    UTIL_REQUIRE_ARGUMENT(!value.value.empty());
    m_names.emplace_back(value.value);
    return {};
}

Option::ApplyEnvVarResult Option::applyCtorArg(const EnvironmentVariableNameArgument& value)
{
    UTIL_REQUIRE_ARGUMENT(!value.value.empty());
    m_environmentVariables.emplace_back(value.value);
    return {};
}

void Option::applyCtorArg(const RangeArgument& value)
{
    UTIL_REQUIRE_ARGUMENT(value.minimum <= value.maximum);
    m_range = value;
}

void Option::lowerCaseNames()
{
    for (auto& name : m_names) {
        util::toLowerAsciiInPlace(name);
    }
}

bool Option::setFromText(const char* text, std::string& message)
{
    if (text == nullptr) {
        text = "";
    }
    errno = 0;
    switch (m_type) {
    case OptionType::STRING:
        field<OptionType::STRING>(m_target) = text;
        return true;
    case OptionType::STD_STRING:
        field<OptionType::STD_STRING>(m_target) = text;
        return true;
    case OptionType::BOOLEAN: {
        bool& value = field<OptionType::BOOLEAN>(m_target);
        const int parsed = zq_parseBooleanC(text);
        if (parsed == ZQ_BOOL_INVALID) {
            message = fmt::format("invalid argument '{}' - using default '{}'", text, value);
            return false;
        }
        value = parsed == ZQ_BOOL_TRUE;
        return true;
    }
    case OptionType::THREESTATE: {
        util::ThreeStateOption& value = field<OptionType::THREESTATE>(m_target);
        const int parsed = zq_parseBooleanC(text);
        if (parsed != ZQ_BOOL_INVALID) {
            value =
                parsed == ZQ_BOOL_TRUE ? util::ThreeStateOption::YES : util::ThreeStateOption::NO;
            return true;
        }
        if (apr_strnatcasecmp(text, "auto") == 0) {
            value = util::ThreeStateOption::AUTO;
            return true;
        }
        message =
            fmt::format("invalid argument '{}' - using default '{}'", text, util::toString(value));
        return false;
    }
    case OptionType::LONG: {
        std::int64_t& value = field<OptionType::LONG>(m_target);
        std::int64_t parsed = 0;
        if (const Reading r = readScaledLong(text, m_multiplier, parsed); r != Reading::NUMBER) {
            message = refusal(r, text, value);
            return false;
        }
        if (outOfRange(m_range, unscaled(parsed, m_multiplier), text, unscaled(value, m_multiplier),
                       message)) {
            return false;
        }
        value = parsed;
        return true;
    }
    case OptionType::STD_CHRONO_MILLISECONDS: {
        std::chrono::milliseconds& value = field<OptionType::STD_CHRONO_MILLISECONDS>(m_target);
        std::int64_t parsed = 0;
        if (const Reading r = readScaledLong(text, m_multiplier, parsed); r != Reading::NUMBER) {
            message = refusal(r, text, value.count());
            return false;
        }
        if (outOfRange(m_range, unscaled(parsed, m_multiplier), text,
                       unscaled(value.count(), m_multiplier), message)) {
            return false;
        }
        value = std::chrono::milliseconds(parsed);
        return true;
    }
    case OptionType::HEX_UINT64: {
        std::uint64_t& value = field<OptionType::HEX_UINT64>(m_target);
        std::uint64_t parsed = 0;
        if (const Reading r = readWhole(trimmed(text), 16, parsed); r != Reading::NUMBER) {
            message = r == Reading::OVERFLOW
                          ? fmt::format("overflow parsing argument '{}' - using default '{:x}",
                                        text, value)
                          : fmt::format("invalid argument '{}' - using default '{:x}'", text, value);
            return false;
        }
        value = parsed;
        return true;
    }
    case OptionType::SIZE: {
        std::size_t& value = field<OptionType::SIZE>(m_target);
        std::uint64_t product = 0;
        if (const Reading r = readSize(text, product); r != Reading::NUMBER) {
            message = refusal(r, text, value);
            return false;
        }
        if (outOfRange(m_range, product, text, value, message)) {
            return false;
        }
        value = product;
        return true;
    }
    case OptionType::UINT64: {
        std::uint64_t& value = field<OptionType::UINT64>(m_target);
        std::uint64_t parsed = 0;
        if (const Reading r = readWhole(trimmed(text), 10, parsed); r != Reading::NUMBER) {
            message = refusal(r, text, value);
            return false;
        }
        if (outOfRange(m_range, parsed, text, value, message)) {
            return false;
        }
        value = parsed;
        return true;
    }
    case OptionType::LOGLEVEL: {
        std::int32_t& value = field<OptionType::LOGLEVEL>(m_target);
        if (!basics::logging::isValidLogLevel(text)) {
            message = fmt::format("invalid log level '{}' - using default '{}'", text,
                                  value == -1 ? "<same as file loglevel>"
                                              : basics::logging::getLogLevelName(value));
            return false;
        }
        value = basics::logging::parseLogLevel(text);
        return true;
    }
    }
    message = fmt::format("invalid option type {}", static_cast<std::int32_t>(m_type));
    return false;
}

} // namespace agent
