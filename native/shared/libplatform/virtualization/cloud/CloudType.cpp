#include <virtualization/cloud/CloudType.h>

#include <array>

namespace virtualization::cloud {

const char* toString(CLOUD_TYPE type) noexcept
{
    static constexpr std::array<const char*, 7> names = {
        "unknown", "EC2", "Azure", "OpenStack", "Oracle", "Google Compute Engine", "unrecognized"};
    const auto index = static_cast<std::size_t>(type);
    return index < names.size() ? names[index] : names[0];
}

const char* enumeratorText(CLOUD_TYPE type) noexcept
{
    static constexpr std::array<const char*, 7> names = {
        "CLOUD_TYPE::UNKNOWN",     "CLOUD_TYPE::EC2",    "CLOUD_TYPE::AZURE",
        "CLOUD_TYPE::OPENSTACK",   "CLOUD_TYPE::ORACLE", "CLOUD_TYPE::GOOGLE_COMPUTE_ENGINE",
        "CLOUD_TYPE::UNRECOGNIZED"};
    const auto index = static_cast<std::size_t>(type);
    return index < names.size() ? names[index] : names[0];
}

} // namespace virtualization::cloud
