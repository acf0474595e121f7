#pragma once

#include <agent/OptionType.h>

#include <util/String.h>
#include <util/ThreeStateOption.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace agent::option::detail {

/// The field type that an option of the type writes.
template <OptionType OT>
struct OptionTypeTraits;

template <>
struct OptionTypeTraits<OptionType::STRING> {
    using ValueType = util::String;
};
template <>
struct OptionTypeTraits<OptionType::BOOLEAN> {
    using ValueType = bool;
};
template <>
struct OptionTypeTraits<OptionType::THREESTATE> {
    using ValueType = util::ThreeStateOption;
};
template <>
struct OptionTypeTraits<OptionType::LONG> {
    using ValueType = std::int64_t;
};
template <>
struct OptionTypeTraits<OptionType::HEX_UINT64> {
    using ValueType = std::uint64_t;
};
template <>
struct OptionTypeTraits<OptionType::SIZE> {
    using ValueType = std::size_t;
};
template <>
struct OptionTypeTraits<OptionType::UINT64> {
    using ValueType = std::uint64_t;
};
template <>
struct OptionTypeTraits<OptionType::LOGLEVEL> {
    using ValueType = std::int32_t;
};
template <>
struct OptionTypeTraits<OptionType::STD_STRING> {
    using ValueType = std::string;
};
template <>
struct OptionTypeTraits<OptionType::STD_CHRONO_MILLISECONDS> {
    using ValueType = std::chrono::milliseconds;
};

} // namespace agent::option::detail
