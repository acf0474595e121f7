#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace virtualization::detail {

/// The whole of a small fixed file the detectors read (lease files, DMI values, control-group
/// files): nothing when it cannot be opened, when its last component is a symbolic link, when
/// it is no regular file with a single link, or when it holds more than maxBytes. Files below
/// /sys and /proc report no size, so the bound is enforced while reading.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

} // namespace virtualization::detail
