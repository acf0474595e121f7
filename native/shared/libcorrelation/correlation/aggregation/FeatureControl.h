#pragma once

#include <cstdint>
#include <string>

namespace correlation {

/// The switches of a sub-path that allow or forbid aggregating kinds of its nodes; the
/// sub-path's aggregator reads them. Bit 0 DB (database nodes), 1 EXCPT, 2 LOG, 3 CQL (CQL
/// local paths), 4 ASYNC_AS.
class FeatureControl {
public:
    static constexpr std::uint32_t DB = 1;
    static constexpr std::uint32_t EXCPT = 2;
    static constexpr std::uint32_t LOG = 4;
    static constexpr std::uint32_t CQL = 8;
    static constexpr std::uint32_t ASYNC_AS = 16;
    /// DB, EXCPT, LOG and CQL: what a path that does not say otherwise allows.
    static constexpr std::uint32_t DEFAULT = DB | EXCPT | LOG | CQL;

    constexpr FeatureControl() noexcept = default;
    constexpr explicit FeatureControl(std::uint32_t bits) noexcept : m_bits(bits) {}

    constexpr std::uint32_t bits() const noexcept { return m_bits; }
    constexpr bool isEnabled(std::uint32_t feature) const noexcept
    {
        return (m_bits & feature) != 0;
    }

    /// "FeatureControl(DB=TRUE|FALSE, EXCPT=.., LOG=.., CQL=.., ASYNC_AS=..)".
    std::string toString() const;

private:
    std::uint32_t m_bits = DEFAULT;
};

} // namespace correlation
