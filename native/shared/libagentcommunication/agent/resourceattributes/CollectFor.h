#pragma once

// What a resource attribute collection is for. Its text form has short names only: "{:l}"
// writes what "{}" writes, "{:L}" what "{:S}" writes.

#include <util/EnumFormatter.h>

#include <cstdint>
#include <string_view>

namespace agent::resourceattributes {

enum class CollectFor : std::uint8_t {
    Enrichment = 0,
    IdentificationMessage = 1,
    MetadatafileCreation = 2,
};

/// The enumerator's name; "invalid CollectFor enum" for any other value.
std::string_view toString(CollectFor purpose) noexcept;

} // namespace agent::resourceattributes

template <>
struct util::EnumNames<agent::resourceattributes::CollectFor> {
    static constexpr std::string_view NAME = "CollectFor";
    static const char* shortName(agent::resourceattributes::CollectFor value) noexcept;
};

template <>
struct fmt::formatter<agent::resourceattributes::CollectFor>
    : util::EnumFormatter<agent::resourceattributes::CollectFor> {
    template <typename FormatContext>
    auto format(agent::resourceattributes::CollectFor value, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        auto shortForm = *this;
        if (shortForm.presentation == 'l') {
            shortForm.presentation = 's';
        } else if (shortForm.presentation == 'L') {
            shortForm.presentation = 'S';
        }
        return shortForm.EnumFormatter::format(value, ctx);
    }
};
