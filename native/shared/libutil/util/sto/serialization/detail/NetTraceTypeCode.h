#pragma once

#include <util/sto/PropertyType.h>

#include <cstdint>

namespace util::sto::serialization::detail {

/// The Nettrace type code of a property type; throws util::sto::SemanticLogException
/// "unknown property type" for a value outside the known types.
std::uint32_t toNetTraceTypeCode(PropertyType type);

} // namespace util::sto::serialization::detail
