#pragma once

#include <cstdint>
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
