#include <agent/config/structured/ApplicationAttributes.h>

#include <util/Environment.h>

#include <array>

namespace agent::config::structured {

namespace {

struct VariablePair {
    const char* primary;
    const char* alternative;
    std::string_view applicationKey;
    std::string_view deploymentKey;
};

constexpr std::array<VariablePair, 4> PAIRS{{
    {"ZQ_APPLICATION_RELEASE_VERSION", "ZQ_RELEASE_VERSION", "application.version.release",
     "deployment.release_version"},
    {"ZQ_APPLICATION_BUILD_VERSION", "ZQ_RELEASE_BUILD_VERSION", "application.version.build",
     "deployment.release_build_version"},
    {"ZQ_APPLICATION_NAME", "ZQ_RELEASE_PRODUCT", "application.name", "deployment.release_product"},
    {"ZQ_APPLICATION_ENVIRONMENT", "ZQ_RELEASE_STAGE", "application.environment",
     "deployment.release_stage"},
}};

template <std::string_view VariablePair::*Key>
std::map<std::string_view, std::string_view> keyTable()
{
    std::map<std::string_view, std::string_view> table;
    for (const VariablePair& pair : PAIRS) {
        table.emplace(pair.primary, pair.*Key);
    }
    return table;
}

} // namespace

std::map<std::string, std::string> buildApplicationAttributes(int mode)
{
    std::map<std::string, std::string> attributes;
    for (const VariablePair& pair : PAIRS) {
        for (const char* name : {pair.primary, pair.alternative}) {
            const char* value = util::getenv(name);
            if (value == nullptr) {
                continue;
            }
            const char* key = mode == APPLICATION_ATTRIBUTES_BY_PRIMARY_NAME ? pair.primary : name;
            attributes.insert_or_assign(key, value);
        }
    }
    return attributes;
}

// The key tables are never destroyed: first used on an agent thread, where a destructor would
// register an exit handler under the C library's exit lock (a child forked then hangs at exit).
const std::map<std::string_view, std::string_view>& getApplicationAttributeKeys()
{
    static const auto& table = *new auto(keyTable<&VariablePair::applicationKey>());
    return table;
}

const std::map<std::string_view, std::string_view>& getDeploymentAttributeKeys()
{
    static const auto& table = *new auto(keyTable<&VariablePair::deploymentKey>());
    return table;
}

} // namespace agent::config::structured
