#pragma once

// The evidence rules of the software-component inventory: how a reported evidence is cleaned
// and ordered before its component gets an identifier, and the texts that show evidences and
// locations in log lines and support alerts.

#include <agent/dorv/softwarecomponent/SoftwareComponentEvidence.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::dorv::softwarecomponent {

/// The longest evidence value kept, in UTF-8 bytes after cleaning.
inline constexpr std::size_t MAX_EVIDENCE_VALUE_BYTES = 1024;

/// The evidences with their values cleaned (invalid UTF-8 dropped, the C0 and C1 control
/// characters and DEL removed), in the given order. An evidence whose cleaned value is empty,
/// only blanks or longer than MAX_EVIDENCE_VALUE_BYTES is invalid: an optional one is dropped,
/// a required one makes the result empty.
SoftwareComponentEvidences sanitizeEvidences(const SoftwareComponentEvidences& evidences);

/// Sorts by source (signed) then value (byte-wise) and keeps the first of equal ones; the
/// required flag takes no part. So a component's identifier depends neither on the order of its
/// evidences nor on repeated ones.
void sortAndReduceEvidences(SoftwareComponentEvidences& evidences);

/// "Evidence info: " then "{<source> = '<value>' (byte count:<bytes>)}" per evidence,
/// separated by ", ".
std::string formatEvidenceInfo(const SoftwareComponentEvidences& evidences);

/// Empty for an empty location, else prefix + "Location: " + location.
std::string formatLocationSuffix(std::string_view prefix, std::string_view location);

} // namespace agent::dorv::softwarecomponent
