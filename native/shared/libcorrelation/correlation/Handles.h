#pragma once

#include <cstdint>

namespace correlation {

/// The handle of a path as it crosses the exported interface; 0 means no path.
using HTrelline = std::uint64_t;

/// The handle of a free-standing link; the negative values are markers, not table handles.
using HLink = std::int64_t;

inline constexpr HLink INVALID_LINK = 0;
inline constexpr HLink IGNORED_LINK = -2;
inline constexpr HLink IGNORED_ROOTPATH_NOLINK = -3;

/// The handle of an attachment within one sub-path; 0 none, -2 ignored.
using HAttachment = std::int64_t;

} // namespace correlation
