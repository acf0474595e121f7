#pragma once

// The text form of the agent's enumerations for the fmt library. Presentation letters:
// s (the default) the short name, S short name ":" number, l the long name
// ("<Enum>::<name>"), L long name ":" number, n the number. A value outside the enumeration
// is named "invalid <Enum> enum".

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace util {

/// Specialise for each enumeration:
///   static constexpr std::string_view NAME = "<Enum>";
///   static const char* shortName(E value) noexcept; // null outside the enumeration
template <typename E>
struct EnumNames;

template <typename E>
struct EnumFormatter {
    char presentation = 's';

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (it == ctx.end() || *it == '}') {
            return it;
        }
        presentation = *it++;
        if (std::string_view("sSlLn").find(presentation) == std::string_view::npos ||
            (it != ctx.end() && *it != '}')) {
            throw fmt::format_error("unrecognized presentation for ZQ_ENUM formatter");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(E value, FormatContext& ctx) const -> decltype(ctx.out())
    {
        using Names = EnumNames<E>;
        // Widened, so an 8-bit enumeration prints as a number, not a character.
        const long long number =
            static_cast<long long>(static_cast<std::underlying_type_t<E>>(value));
        if (presentation == 'n') {
            return fmt::format_to(ctx.out(), "{}", number);
        }
        const char* shortName = Names::shortName(value);
        std::string name;
        if (shortName == nullptr) {
            name = fmt::format("invalid {} enum", Names::NAME);
        } else if (presentation == 'l' || presentation == 'L') {
            name = fmt::format("{}::{}", Names::NAME, shortName);
        } else {
            name = shortName;
        }
        if (presentation == 'S' || presentation == 'L') {
            return fmt::format_to(ctx.out(), "{}:{}", name, number);
        }
        return fmt::format_to(ctx.out(), "{}", name);
    }
};

} // namespace util
