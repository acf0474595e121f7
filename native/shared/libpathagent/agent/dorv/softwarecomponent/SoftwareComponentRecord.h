#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentEvidence.h>

#include <set>
#include <string>

namespace agent::dorv::softwarecomponent {

/// Where a component was seen, byte-wise ascending, without duplicates.
using SoftwareComponentLocations = std::set<std::string>;

/// A stored component: its cleaned evidences (sorted, without duplicates) and its locations.
struct SoftwareComponentRecord {
    SoftwareComponentEvidences evidences;
    SoftwareComponentLocations locations;
};

} // namespace agent::dorv::softwarecomponent
