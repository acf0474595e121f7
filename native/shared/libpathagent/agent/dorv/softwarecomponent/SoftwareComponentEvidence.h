#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent::dorv::softwarecomponent {

/// One typed text that identifies a software component (a package name, a version), as the
/// technology reports it and, once cleaned, as the store keeps it.
struct SoftwareComponentEvidence {
    /// The kind of evidence; the reporting technology defines the values.
    std::int32_t source = 0;
    /// UTF-8.
    std::string value;
    /// An invalid required evidence makes the whole component invalid.
    bool required = false;

    bool operator==(const SoftwareComponentEvidence&) const = default;
};

using SoftwareComponentEvidences = std::vector<SoftwareComponentEvidence>;

} // namespace agent::dorv::softwarecomponent
