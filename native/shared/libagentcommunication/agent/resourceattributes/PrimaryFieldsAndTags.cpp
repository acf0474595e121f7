#include <agent/resourceattributes/PrimaryFieldsAndTags.h>

#include <resourceattributes/AttributeTable.h>

#include <algorithm>

namespace agent::resourceattributes {

bool isPrimaryFieldKey(std::string_view key) noexcept
{
    return std::find(PRIMARY_FIELD_KEYS.begin(), PRIMARY_FIELD_KEYS.end(), key) !=
           PRIMARY_FIELD_KEYS.end();
}

bool isPrimaryFieldOrTagKey(std::string_view key) noexcept
{
    return key == "zq.security_context" || key == "zq.cost.costcenter" ||
           key == "zq.cost.product" || key.starts_with(::resourceattributes::PRIMARY_TAG_PREFIX);
}

void addPrimaryFieldOrTag(std::map<std::string, std::string>& map, const std::string& key,
                          const std::string& value)
{
    if (isPrimaryFieldOrTagKey(key)) {
        map.try_emplace(key, value);
    }
}

void addPrimaryFieldsOrTags(std::map<std::string, std::string>& map,
                            const std::vector<std::pair<std::string, std::string>>& tags)
{
    for (const auto& [key, value] : tags) {
        addPrimaryFieldOrTag(map, key, value);
    }
}

} // namespace agent::resourceattributes
