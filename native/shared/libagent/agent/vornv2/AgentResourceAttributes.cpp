/*
 * Looks up the agent's enrichment attributes for a realm and copies them into a report's resource.
 * Attributes come in two sets, told apart by the secondary flag, and the primary set is visited
 * first. The lookup function returns the first usable text of one key, while the adding function
 * takes the fixed keys and those starting with "k8s." from both sets, filing each set under its
 * own dimension target.
 */
#include <agent/vornv2/AgentResourceAttributes.h>

#include <agent/IAgentModule.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <util/Log.h>
#include <util/detail/PrettyFunction.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>
#include <vornv2/detail/DimensionRules.h>

#include <gsl/gsl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace agent::vornv2 {

namespace detail {

/// The agent's own attributes that every report carries for their realm.
constexpr std::array<const char*, 4> FIXED_AGENT_RESOURCE_KEYS = {
    "zq.security_context", "zq.cost.costcenter", "zq.cost.product",
    "zq.entity.kubernetes_cluster"};

} // namespace detail

std::optional<FoundResourceAttribute>
findResourceAttribute(const resourceattributes::ResourceAttributes& attributes,
                      std::string_view key, ::resourceattributes::Realm realm)
{
    const std::string wanted(key);
    // The order gives the primary set precedence; the secondary one is asked only if the primary
    // has no usable value.
    for (const bool secondary : {false, true}) {
        const ::resourceattributes::AttributeValue* value =
            attributes.findAttributeForRealm(secondary, wanted, realm, true);
        if (value == nullptr) {
            continue;
        }
        // A value that has no text form doesn't end the search: a primary value of that kind still
        // lets the secondary one be found.
        if (std::optional<std::string> text = ::resourceattributes::utf8TextOf(value->value)) {
            return FoundResourceAttribute{std::move(*text), secondary};
        }
    }
    return std::nullopt;
}

int addAgentResourceAttributesForRealm(IAgentModule* agentPointer, util::Log* debugLog,
                                       ::resourceattributes::Realm realm,
                                       ::vornv2::Resource& target)
{
    // A null agent fails the contract check of not_null here rather than at the first call.
    const gsl::not_null<IAgentModule*> agent(agentPointer);
    // The shared pointer has to live through the loops, because the values found below are
    // pointers into this attribute set.
    const std::shared_ptr<const resourceattributes::ResourceAttributes> attributes =
        agent->getEnrichmentResourceAttributes();
    if (attributes == nullptr) {
        return 0;
    }
    const auto options = std::make_shared<::vornv2::VornV2Options>(agent->getRuntimeConfig());
    // Taken outside the lambda, where __PRETTY_FUNCTION__ would name the lambda's call operator
    // instead of this function.
    const std::string_view scope = util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__);
    int added = 0;
    for (const bool secondary : {false, true}) {
        // Primary attributes become the agent's own dimensions and secondary ones the customer's,
        // so the same key can be added once for each.
        const auto dimensionTarget =
            secondary ? ::vornv2::DimensionTarget::customer : ::vornv2::DimensionTarget::own;
        // Each attribute is first put in a resource of its own, so that the accept and normalize
        // handlers chosen here apply to it, however target was set up, and is then merged into
        // target.
        const auto add = [&](const std::string& key, std::string value) {
            ::vornv2::Resource single(debugLog, options, ::vornv2::InvalidKeyHandler::accept,
                                      ::vornv2::InvalidDataHandler::normalize);
            single.addDimension(dimensionTarget, key, ::vornv2::Kvp(std::move(value)));
            target.merge(single);
            if (util::Log::isLoggable(debugLog, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG,
                                        "{}: Adding agent resource attribute {} resources for {:l}",
                                        scope, key, realm);
            }
            // Counts merges rather than distinct keys: a key present in both sets adds 2.
            ++added;
        };
        for (const char* key : detail::FIXED_AGENT_RESOURCE_KEYS) {
            const ::resourceattributes::AttributeValue* value =
                attributes->findAttributeForRealm(secondary, key, realm, false);
            if (value == nullptr) {
                continue;
            }
            // An empty text is passed on for these fixed keys, whereas the prefix loop below drops
            // it.
            if (std::optional<std::string> text = ::resourceattributes::utf8TextOf(value->value)) {
                add(key, std::move(*text));
            }
        }
        // The accept handler takes these keys unchanged, so only a key that is valid as it
        // stands may pass.
        for (const auto& [key, value] :
             attributes->collectAttributesWithPrefixForRealm(secondary, "k8s.", realm, false,
                                                             false)) {
            if (!::vornv2::detail::isValidDimensionKey(key) || value == nullptr) {
                continue;
            }
            std::optional<std::string> text = ::resourceattributes::utf8TextOf(value->value);
            // The optional is tested first, as a value without a text form leaves nothing to call
            // empty() on.
            if (text && !text->empty()) {
                add(key, std::move(*text));
            }
        }
    }
    return added;
}

} // namespace agent::vornv2
