#pragma once

#include <agent/vornv2/CoreMetricsDebugLog.h>
#include <agent/vornv2/Resource.h>

#include <vornv2/Dimensions.h>

#include <gsl/gsl.h>

#include <string_view>

namespace agent {
class IAgentModule;
}

namespace util {
class Log;
}

namespace agent::vornv2::resources {

/// The base of the agent's vorn v2 resources: a dimension set made for the resource from the
/// agent's runtime configuration, the agent it reads, and the debug lines of the
/// resource-attribute category of debugLogVornV2CoreMetricsNative.
class AgentResource : public Resource {
public:
    /// Looks the key up in the agent's resource attributes for this resource's realm (a more
    /// general realm's value when this one has none): a primary value is set as an own
    /// dimension, else a secondary one as a customer dimension. True when one was set.
    bool addResourceAttributeToResource(std::string_view key);

protected:
    /// gsl::fail_fast for a null agent.
    AgentResource(gsl::not_null<IAgentModule*> agent, ::vornv2::InvalidKeyHandler keyHandler,
                  ::vornv2::InvalidDataHandler dataHandler);

    IAgentModule& agent() const noexcept { return *m_agent; }
    /// The agent log while the resource-attribute debug lines are on; else null.
    util::Log* debugLog() const;
    /// The debug line "<function>: <qualifier> agent resources:\n<resource line>", the
    /// qualifier "Initial Realm::Host" or "Realm::Host".
    void logDimensions(std::string_view function, bool initial,
                       const ::vornv2::Resource& dimensions) const;

    /// The warnings of one refresh: all of the first refresh that has any are written, none of
    /// a later one.
    class EnrichmentWarnings {
    public:
        explicit EnrichmentWarnings(AgentResource& resource) noexcept : m_resource(resource) {}
        /// Whether this failure is to be logged.
        bool admit() noexcept;

    private:
        AgentResource& m_resource;
        bool m_logging = false;
    };

private:
    bool m_enrichmentWarned = false;
    gsl::not_null<IAgentModule*> m_agent;
    CoreMetricsDebugLogger m_debug;
};

} // namespace agent::vornv2::resources
