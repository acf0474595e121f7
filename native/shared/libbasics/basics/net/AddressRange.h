#pragma once

// A range of addresses in the 16-byte layout of IpAddress, given either as an address with a
// subnet mask or as a first and a last address. The all-zero value is the empty range.

#include <array>
#include <cstdint>

namespace basics::net {

struct AddressRange {
    static constexpr std::uint8_t KIND_SUBNET = 0; // first: address, second: mask
    static constexpr std::uint8_t KIND_SPAN = 1;   // first and last address

    std::uint8_t kind = KIND_SUBNET;
    std::array<std::uint8_t, 16> first{};
    std::array<std::uint8_t, 16> second{};

    bool isEmpty() const noexcept { return *this == AddressRange(); }

    friend bool operator==(const AddressRange&, const AddressRange&) = default;
};

} // namespace basics::net
