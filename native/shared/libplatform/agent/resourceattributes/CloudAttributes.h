#pragma once

// Resource attributes from the cloud detection's records: the keys of each cloud, the topology
// entity ids of the instance, its zone or region, and the instance tags that may become primary
// fields or tags. Every insertion keeps a key already in the map, and an empty text adds
// nothing.

#include <virtualization/cloud/CloudData.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace agent::resourceattributes {

using AttributeMap = std::map<std::string, std::string>;

/// The asset type of a Compute Engine instance.
inline constexpr std::string_view GCE_INSTANCE_ASSET_TYPE = "compute.googleapis.com/Instance";

/// "<entity type name>-<16 upper-case hexadecimal digits>"; the type is an index of the
/// entity-type table (agent::communication::meTypeNameByIndex).
std::string makeEntityId(std::int32_t typeIndex, std::uint64_t hash);
/// The MD5 digest's first eight bytes XOR its last eight, both read big-endian.
std::uint64_t md5Fold(std::string_view text) noexcept;
/// MurmurHash64A with the seed of the cloud entity ids.
std::uint64_t cloudEntityHash(std::string_view text) noexcept;
/// An Azure region as "azure.location" holds it: ASCII letters lowered, blanks and line breaks
/// (tab, LF, VT, FF, CR, space) removed ("West Europe" gives "westeurope").
std::string normalizeAzureLocation(std::string_view region);
/// The string member "uuid" of a JSON object; nothing for any other text.
std::optional<std::string> getUuidFromJson(const std::string& text);

/// Each returns false, adding nothing, when the record is absent; includeTags passes the
/// instance tags through the primary-field-or-tag filter.
bool addEc2Attributes(AttributeMap& map, const std::optional<virtualization::cloud::Ec2Metadata>& ec2,
                      bool includeTags);
bool addOpenStackAttributes(AttributeMap& map,
                            const std::optional<virtualization::cloud::Ec2Metadata>& ec2,
                            bool includeTags);
bool addAzureAttributes(AttributeMap& map,
                        const std::optional<virtualization::cloud::azure::AzureMetadata>& azure,
                        bool includeTags);
bool addGceAttributes(AttributeMap& map,
                      const std::optional<virtualization::cloud::gce::GceMetadata>& gce,
                      bool includeTags);
/// The host keys the identification message adds for the detected cloud.
void addCloudHostAttributes(AttributeMap& map, const virtualization::cloud::CLOUD_DATA& data);

} // namespace agent::resourceattributes
