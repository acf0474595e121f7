#pragma once

// A 128-bit random identifier for processes, queues and similar, with four text forms.

#include <basics/random/Generator.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace basics::random {

struct Id {
    static constexpr std::size_t BASE32_TEXT_LENGTH = 25;
    static constexpr std::size_t BASE64_TEXT_LENGTH = 21;
    static constexpr std::size_t UUID_TEXT_LENGTH = 36;
    static constexpr std::size_t HEX_TEXT_LENGTH = 32;

    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;

    // w0 is drawn first, then w1.
    static Id generate(Generator& generator) noexcept;
    // From the calling thread's generator.
    static Id generate() noexcept;

    // Every form takes the words from their least significant bits, alternating w0 and w1.
    // Base 32 over "qpzry9x8gf2tvdw0s3jn54khce6mua7l", 25 characters ({} and {:f}); safe in
    // file and queue names.
    std::string toBase32Text() const;
    // Base 64 over "-0-9A-Z_a-z", 21 characters ({:n}).
    std::string toBase64Text() const;
    // A version-4, variant-1 UUID, 36 characters ({:u}); 122 of the bits show.
    std::string toUuidText() const;
    // Lower-case hex, 32 characters ({:h}).
    std::string toHexText() const;

    bool operator==(const Id&) const = default;
};

} // namespace basics::random

template <>
struct fmt::formatter<basics::random::Id> {
    char m_form = 'f';

    constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        const auto end = ctx.end();
        if (it != end && *it != '}') {
            m_form = *it++;
        }
        const bool known = m_form == 'f' || m_form == 'n' || m_form == 'u' || m_form == 'h';
        if (!known || (it != end && *it != '}')) {
            throw format_error("invalid format for basics::random::Id: allowed are {}, {:f}, "
                               "{:n}, {:u}, or {:h}");
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const basics::random::Id& id, FormatContext& ctx) const -> decltype(ctx.out())
    {
        std::string text;
        switch (m_form) {
        case 'n':
            text = id.toBase64Text();
            break;
        case 'u':
            text = id.toUuidText();
            break;
        case 'h':
            text = id.toHexText();
            break;
        default:
            text = id.toBase32Text();
            break;
        }
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
