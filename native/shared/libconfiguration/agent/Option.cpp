#include <agent/Option.h>

#include <agent/option/detail/OptionTypeTraits.h>

#include <basics/logging/LogLevel.h>

#include <util/Preconditions.h>
#include <util/StringFunctions.h>

#include <zq/boolean.h>
#include <zq/str.h>

#include <apr_strings.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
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

/// A minus sign after the leading blanks: strtoull would negate the number silently.
bool isNegative(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    return *text == '-';
}

/// The leading decimal number times the multiplier, as strtol reads it; false on a range
/// error or a product beyond int64.
bool parseScaledLong(const char* text, std::int64_t multiplier, std::int64_t& out)
{
    errno = 0;
    const long long number = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    return !__builtin_mul_overflow(static_cast<std::int64_t>(number), multiplier, &out);
}

/// Unsigned decimal (or hexadecimal) number; false on a range error or a negative number.
bool parseUnsigned(const char* text, int base, std::uint64_t& out)
{
    if (isNegative(text)) {
        return false;
    }
    errno = 0;
    const unsigned long long number = std::strtoull(text, nullptr, base);
    if (errno == ERANGE) {
        return false;
    }
    out = number;
    return true;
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
        if (!parseScaledLong(text, m_multiplier, parsed)) {
            message = overflow(text, value);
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
        if (!parseScaledLong(text, m_multiplier, parsed)) {
            message = overflow(text, value.count());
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
        if (!parseUnsigned(text, 16, value)) {
            message =
                fmt::format("overflow parsing argument '{}' - using default '{:x}", text, value);
            return false;
        }
        return true;
    }
    case OptionType::SIZE: {
        std::size_t& value = field<OptionType::SIZE>(m_target);
        std::uint64_t unit = 1;
        if (zq_strcasestr(text, "kib") != nullptr) {
            unit = 1024;
        } else if (zq_strcasestr(text, "mib") != nullptr) {
            unit = 1048576;
        }
        std::uint64_t number = 0;
        std::uint64_t product = 0;
        if (!parseUnsigned(text, 10, number) || __builtin_mul_overflow(number, unit, &product)) {
            message = overflow(text, value);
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
        if (!parseUnsigned(text, 10, parsed)) {
            message = overflow(text, value);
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
