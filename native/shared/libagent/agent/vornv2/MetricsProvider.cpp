/*
 * Gives metric providers their common access to the agent: a debug log per category, line-model
 * options, and resource attributes looked up for the provider's realm. sourceResource ties these
 * together by turning one found attribute into two dimensions that name the topology source, and
 * ProcessMetricsProvider uses it for the process. The lookup calls the virtual realm(), so it
 * belongs after construction, not in a base constructor.
 */
#include <agent/vornv2/MetricsProvider.h>

#include <agent/IAgentModule.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <agent/vornv2/AgentResourceAttributes.h>
#include <agent/vornv2/CoreMetricsDebugLog.h>
#include <vornv2/VornV2Options.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

namespace agent::vornv2 {

MetricsProvider::MetricsProvider(gsl::not_null<IAgentModule*> agent)
    : m_agent(agent), m_log(agent->getLog()),
      m_debugCategories(
          agent->getRuntimeConfig().registerInteger("debugLogVornV2CoreMetricsNative", 0))
{
}

util::Log* MetricsProvider::debugLogFor(std::int32_t bit) const
{
    // The mask is read on each call, so a changed property acts at once. For bit 2, a mask of 6
    // passes (6 & 2 = 2), while a mask of 5 gives null (5 & 2 = 0).
    if ((m_debugCategories.get() & bit) == 0 ||
        !util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        return nullptr;
    }
    return m_log;
}

std::shared_ptr<::vornv2::VornV2Options> MetricsProvider::makeOptions() const
{
    return std::make_shared<::vornv2::VornV2Options>(m_agent->getRuntimeConfig());
}

::vornv2::Resource MetricsProvider::createResource() const
{
    return ::vornv2::Resource(m_log, makeOptions(), ::vornv2::InvalidKeyHandler::normalize,
                              ::vornv2::InvalidDataHandler::normalize);
}

std::optional<std::string> MetricsProvider::findResourceAttribute(std::string_view key) const
{
    // Holding the shared pointer for the whole lookup keeps this set of attributes alive, even if
    // the agent takes up another one meanwhile.
    const std::shared_ptr<const resourceattributes::ResourceAttributes> attributes =
        m_agent->getEnrichmentResourceAttributes();
    if (attributes == nullptr) {
        return std::nullopt;
    }
    std::optional<FoundResourceAttribute> found =
        agent::vornv2::findResourceAttribute(*attributes, key, realm());
    if (!found) {
        return std::nullopt;
    }
    return std::move(found->value);
}

void MetricsProvider::logResourceDimension(std::string_view function, std::string_view key,
                                           std::string_view value) const
{
    if (util::Log* debug = debugLogFor(DEBUG_RESOURCE_ATTRIBUTES)) {
        util::Log::logFormatted(debug, util::Log::LEVEL_DEBUG, "{}: {}='{}')", function, key,
                                value);
    }
}

::vornv2::Resource MetricsProvider::sourceResource(std::string_view function,
                                                   std::string_view typeName,
                                                   std::string_view key) const
{
    ::vornv2::Resource resource = createResource();
    // Type and id are added together or not at all, so an unknown source leaves the resource empty
    // instead of half described.
    if (std::optional<std::string> value = findResourceAttribute(key)) {
        logResourceDimension(function, "zq.varnholdex_source.type", typeName);
        resource.addDimension(::vornv2::DimensionTarget::own, "zq.varnholdex_source.type",
                              ::vornv2::Kvp(std::string(typeName)));
        logResourceDimension(function, key, *value);
        resource.addDimension(::vornv2::DimensionTarget::own, "zq.varnholdex_source.id",
                              ::vornv2::Kvp(std::move(*value)));
    }
    return resource;
}

::vornv2::Resource ProcessMetricsProvider::resources() const
{
    return sourceResource("agent::vornv2::ProcessMetricsProvider::resources", "PROCESS",
                          "zq.varnholdex.process");
}

} // namespace agent::vornv2
