#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::resourceattributes {

/// The primary fields, in the order in which they are reported.
inline constexpr std::array<std::string_view, 10> PRIMARY_FIELD_KEYS = {
    "aws.account.id",     "aws.region",        "azure.location", "azure.resource.group",
    "azure.subscription", "zq.host_group.id",  "gcp.project.id", "gcp.region",
    "k8s.cluster.name",   "k8s.namespace.name"};

bool isPrimaryFieldKey(std::string_view key) noexcept;

/// The keys of tag lists that may become primary: "zq.security_context", "zq.cost.costcenter",
/// "zq.cost.product" and every key beginning with "primary_tags.".
bool isPrimaryFieldOrTagKey(std::string_view key) noexcept;

/// Inserts the pair when the key passes isPrimaryFieldOrTagKey; an entry already in the map
/// stays.
void addPrimaryFieldOrTag(std::map<std::string, std::string>& map, const std::string& key,
                          const std::string& value);
/// The pairs in order: the first pair of a key wins.
void addPrimaryFieldsOrTags(std::map<std::string, std::string>& map,
                            const std::vector<std::pair<std::string, std::string>>& tags);

} // namespace agent::resourceattributes
