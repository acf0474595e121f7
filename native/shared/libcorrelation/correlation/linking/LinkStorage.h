#pragma once

#include <cstdint>

namespace correlation {

/// Where a new free-standing link is kept: the link table (a table handle), the calling
/// thread's link slot (the link's address as handle), or nowhere (the caller owns it).
enum class LinkStorage : std::uint8_t { ACCESSOR = 0, TLS = 1, RAW = 2 };

} // namespace correlation
