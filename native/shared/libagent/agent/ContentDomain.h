#pragma once

#include <util/EnumFormatter.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

/// The domain under which content is propagated between processes and handed to the content
/// handlers registered for it.
enum class ContentDomain : std::int32_t {
    Core = 0,
    Python = 1,
    Ruby = 2,
};

/// "Core", "Python", "Ruby"; the number as text is the caller's business for other values.
constexpr std::string_view contentDomainName(ContentDomain domain) noexcept
{
    switch (domain) {
    case ContentDomain::Core:
        return "Core";
    case ContentDomain::Python:
        return "Python";
    case ContentDomain::Ruby:
        return "Ruby";
    }
    return {};
}

} // namespace agent

template <>
struct util::EnumNames<agent::ContentDomain> {
    static constexpr std::string_view NAME = "ContentDomain";
    static const char* shortName(agent::ContentDomain value) noexcept
    {
        const std::string_view name = agent::contentDomainName(value);
        return name.empty() ? nullptr : name.data();
    }
};

/// The shared presentation letters; a bad format string is told apart more precisely than the
/// shared formatter does.
template <>
struct fmt::formatter<agent::ContentDomain> : util::EnumFormatter<agent::ContentDomain> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        auto end = it;
        while (end != ctx.end() && *end != '}') {
            ++end;
        }
        if (end - it > 1) {
            throw fmt::format_error("invalid fmt format. Expected single letter but got multiple");
        }
        if (it != end && std::string_view("sSlLn").find(*it) == std::string_view::npos) {
            throw fmt::format_error(
                std::string("invalid fmt format. Allowed are \"sSlLn\" but got '") + *it + "'");
        }
        return util::EnumFormatter<agent::ContentDomain>::parse(ctx);
    }
};
