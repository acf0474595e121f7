#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace virtualization::cloud::gce {

struct GceDisk {
    /// Never empty in a stored entry.
    std::string deviceName;
    /// The disk's place in the metadata listing.
    std::int32_t index = 0;
};

/// The findings of the Google Compute Engine metadata server. UTF-8 texts, empty when not read.
/// A plain value.
struct GceMetadata {
    /// The last segment of "instance/machine-type".
    std::string machineType;
    std::string id;
    std::string name;
    std::string hostname;
    /// The last segment of "instance/zone".
    std::string zone;
    std::vector<std::string> forwardedIps;
    std::vector<std::string> externalIps;
    std::vector<std::string> tags;
    std::map<std::string, std::string> attributes;
    std::string projectId;
    std::string numericProjectId;
    std::string fullResourceName;
    std::vector<GceDisk> disks;
};

} // namespace virtualization::cloud::gce

/// "{ id=…, name=…, … }".
template <>
struct fmt::formatter<virtualization::cloud::gce::GceMetadata> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    fmt::format_context::iterator format(const virtualization::cloud::gce::GceMetadata& metadata,
                                         fmt::format_context& ctx) const;
};
