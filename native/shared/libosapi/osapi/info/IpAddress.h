#pragma once

#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <vector>

namespace osapi::info {

/// An IPv4 address (its 32-bit value with the bytes in network order, as in memory) or an
/// IPv6 address (sixteen bytes).
class IpAddress {
public:
    using V6 = std::array<std::uint8_t, 16>;

    explicit IpAddress(std::uint32_t v4) noexcept : m_v4(v4), m_isV6(false) {}
    explicit IpAddress(const V6& v6) noexcept : m_v6(v6), m_isV6(true) {}

    std::uint32_t v4() const noexcept { return m_v4; }
    const V6& v6() const noexcept { return m_v6; }
    bool isV6() const noexcept { return m_isV6; }

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    V6 m_v6{};
    std::uint32_t m_v4 = 0;
    bool m_isV6;
};

/// The conventional text: dotted decimal, or the colon form of IPv6.
std::ostream& operator<<(std::ostream& out, const IpAddress& address);
/// "[" the addresses joined by ", " "]".
std::ostream& operator<<(std::ostream& out, const std::vector<IpAddress>& addresses);

} // namespace osapi::info

/// {"v4()": "[10, 0, 0, 1]"} or {"v6()": "[…sixteen bytes…]"}.
template <>
struct fmt::formatter<osapi::info::IpAddress> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const osapi::info::IpAddress& a, FormatContext& ctx) const -> decltype(ctx.out())
    {
        if (a.isV6()) {
            return fmt::format_to(ctx.out(), R"~({{"v6()": "[{}]"}})~", fmt::join(a.v6(), ", "));
        }
        std::array<std::uint8_t, 4> bytes;
        const std::uint32_t value = a.v4();
        std::memcpy(bytes.data(), &value, sizeof value);
        return fmt::format_to(ctx.out(), R"~({{"v4()": "[{}]"}})~", fmt::join(bytes, ", "));
    }
};

/// "[" the addresses' text forms joined by ", " "]".
template <>
struct fmt::formatter<std::vector<osapi::info::IpAddress>> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const std::vector<osapi::info::IpAddress>& list, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), "[{}]", fmt::join(list, ", "));
    }
};
