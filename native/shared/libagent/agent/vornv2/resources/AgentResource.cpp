/*
 * Gives the agent's resources their dimension set, their debug lines and the lookup of one
 * enrichment attribute. The lookup writes into the m_dimensions that logDimensions is usually
 * handed afterwards, and both depend on the realm of the concrete resource. EnrichmentWarnings
 * links the refreshes of one resource through a flag in the resource itself.
 */
#include <agent/vornv2/resources/AgentResource.h>

#include <agent/IAgentModule.h>
#include <agent/vornv2/AgentResourceAttributes.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <util/Log.h>
#include <util/detail/PrettyFunction.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace agent::vornv2::resources {

namespace {

::vornv2::Resource makeAgentResourceDimensions(gsl::not_null<IAgentModule*> agent,
                                               ::vornv2::InvalidKeyHandler keyHandler,
                                               ::vornv2::InvalidDataHandler dataHandler)
{
    // Runs before m_agent is set, hence the parameter. Every call makes a new options object, so
    // two resources do not share one.
    return ::vornv2::Resource(agent->getLog(),
                              std::make_shared<::vornv2::VornV2Options>(agent->getRuntimeConfig()),
                              keyHandler, dataHandler);
}

} // namespace

AgentResource::AgentResource(gsl::not_null<IAgentModule*> agent,
                             ::vornv2::InvalidKeyHandler keyHandler,
                             ::vornv2::InvalidDataHandler dataHandler)
    : Resource(makeAgentResourceDimensions(agent, keyHandler, dataHandler)), m_agent(agent),
      m_debug(makeCoreMetricsDebugLogger(agent->getLog(), agent->getRuntimeConfig(),
                                         DEBUG_RESOURCE_ATTRIBUTES))
{
}

util::Log* AgentResource::debugLog() const
{
    return debugLogOf(m_debug);
}

void AgentResource::logDimensions(std::string_view function, bool initial,
                                  const ::vornv2::Resource& dimensions) const
{
    // realm() is answered by the concrete class, so a constructor may log only in the body of the
    // class that defines it, not in a base constructor.
    if (util::Log* log = debugLog()) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}: {}{} agent resources:\n{}",
                                function, initial ? "Initial " : "",
                                ::resourceattributes::qualifiedName(realm()), dimensions);
    }
}

bool AgentResource::addResourceAttributeToResource(std::string_view key)
{
    const std::string_view function = util::detail::shortFunctionName(__PRETTY_FUNCTION__);
    const std::shared_ptr<const resourceattributes::ResourceAttributes> attributes =
        m_agent->getEnrichmentResourceAttributes();
    util::Log* debug = debugLog();
    if (attributes == nullptr) {
        if (debug != nullptr) {
            util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                    "{}: No resource attributes available", function);
        }
        // The set stays as it was; a caller that ignores the answer simply goes on without the
        // attribute.
        return false;
    }
    if (debug != nullptr) {
        // The text form hides the values of keys that speak of secrets.
        util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG,
                                "{}: Current set of resource attributes: {}", function,
                                *attributes);
    }
    if (std::optional<FoundResourceAttribute> found =
            findResourceAttribute(*attributes, key, realm())) {
        m_dimensions.addDimension(found->secondary ? ::vornv2::DimensionTarget::customer
                                                   : ::vornv2::DimensionTarget::own,
                                  key, ::vornv2::Kvp(std::move(found->value)));
        return true;
    }
    return false;
}

// The first failure sets both flags and returns true; a second one in the same refresh passes
// through m_logging. The next refresh has a new object with m_logging false, finds
// m_enrichmentWarned true and gets false. A refresh without failures leaves the allowance unused.
bool AgentResource::EnrichmentWarnings::admit() noexcept
{
    if (!m_logging && !m_resource.m_enrichmentWarned) {
        m_resource.m_enrichmentWarned = true;
        m_logging = true;
    }
    return m_logging;
}

} // namespace agent::vornv2::resources
