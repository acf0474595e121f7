#pragma once

#include <cstdint>

namespace virtualization::cloud {

/// UNKNOWN: no cloud found. UNRECOGNIZED: an EC2-style metadata service answered, but none of
/// the EC2, OpenStack and Oracle tests matched.
enum class CLOUD_TYPE : std::uint8_t {
    UNKNOWN = 0,
    EC2 = 1,
    AZURE = 2,
    OPENSTACK = 3,
    ORACLE = 4,
    GOOGLE_COMPUTE_ENGINE = 5,
    UNRECOGNIZED = 6,
};

/// The display name ("EC2", "Google Compute Engine", …); "unknown" for any other value.
const char* toString(CLOUD_TYPE type) noexcept;
/// "CLOUD_TYPE::UNKNOWN" … "CLOUD_TYPE::UNRECOGNIZED"; "CLOUD_TYPE::UNKNOWN" for any other value.
const char* enumeratorText(CLOUD_TYPE type) noexcept;

} // namespace virtualization::cloud
