#include <agent/resourceattributes/detail/CollectionSteps.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/resourceattributes/PrimaryFieldsAndTags.h>
#include <util/Environment.h>
#include <util/Log.h>
#include <util/Masking.h>
#include <util/StringFunctions.h>

#include <string>
#include <string_view>

namespace agent::resourceattributes::detail {

namespace {

constexpr std::string_view SETTING_BLANKS = " \t\n\r\f\v";

constexpr AttributeDescriptor TAG{Domain::customerDefined, Realm::Process, 10, Source::zqEnvVar};
constexpr AttributeDescriptor CUSTOM_PROPERTY{Domain::customerDefined, Realm::General, 10,
                                              Source::zqEnvVar};

// The setting "ZQ_<name>" (or "ZEMBO_<name>"), trimmed; empty when unset.
std::string trimmedSetting(const char* name)
{
    return std::string(util::trim(util::environment::getPrefixedVariable(name), SETTING_BLANKS));
}

void logPair(const CollectionContext& context, const char* format, const std::string& key,
             std::string_view value)
{
    if (util::Log::isLoggable(context.debug, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(context.debug, util::Log::LEVEL_DEBUG, fmt::runtime(format), key,
                                loggableValue(key, value));
    }
}

void addTags(CollectionContext& context, bool allAttributes, bool allowPrimaryFields)
{
    const std::string text = trimmedSetting("TAGS");
    const bool identification = context.purpose == CollectFor::IdentificationMessage;
    for (const auto& [key, value] : util::parseKeyValueList(text, util::isSecurityContextKey, false)) {
        if (identification) {
            const std::string prefixed = "process.tags." + key;
            if (addAttribute(context.sink, prefixed, value, TAG)) {
                logPair(context, "Resource Attribute from ZQ_TAGS [{}:{}]", prefixed, value);
            }
        }
        const bool plain = allAttributes || isPrimaryFieldOrTagKey(key) ||
                           (allowPrimaryFields && isPrimaryFieldKey(key));
        if (plain && addAttribute(context.sink, key, value, TAG)) {
            logPair(context, "Resource Attribute from ZQ_TAGS [{}:{}]", key, value);
        }
    }
}

void addCustomProperties(CollectionContext& context, bool allAttributes)
{
    const bool identification = context.purpose == CollectFor::IdentificationMessage;
    const Configuration* configuration = context.agent.getConfiguration();
    if ((!allAttributes && !identification) || configuration == nullptr) {
        return;
    }
    const auto addOne = [&context](const std::string& key, const std::string& value) {
        logPair(context,
                addAttribute(context.sink, key, value, CUSTOM_PROPERTY)
                    ? "Resource Attribute from custom properties [{}:{}]"
                    : "Skipping Resource Attribute from custom properties [{}:{}] (no value)",
                key, value);
    };
    for (const auto& [key, value] : configuration->getTagsMap()) {
        if (allAttributes) {
            addOne(key, value);
        }
        if (identification) {
            addOne("process.custom_metadata." + key, value);
        }
    }
}

} // namespace

void addTagsAndCustomProperties(CollectionContext& context, bool allAttributes,
                                bool allowPrimaryFields)
{
    addTags(context, allAttributes, allowPrimaryFields);
    addCustomProperties(context, allAttributes);
}

void addEnvironmentCopies(CollectionContext& context)
{
    for (const auto& [key, setting] : {std::pair<const char*, const char*>{"zq.env_vars.zq_tags", "TAGS"},
                                       {"zq.env_vars.zq_custom_prop", "CUSTOM_PROP"}}) {
        const std::string value = trimmedSetting(setting);
        if (context.sink.add(key, basics::string::EncodedString(value, UTF8_CCSID),
                             CUSTOM_PROPERTY, InsertMode::keepExisting) &&
            util::Log::isLoggable(context.debug, util::Log::LEVEL_DEBUG)) {
            // The raw list may hold secret items: their values are hidden.
            util::Log::logFormatted(context.debug, util::Log::LEVEL_DEBUG,
                                    "Resource Attribute from Env Vars [{}:{}]", key,
                                    util::maskSecretSettings(value));
        }
    }
}

} // namespace agent::resourceattributes::detail
