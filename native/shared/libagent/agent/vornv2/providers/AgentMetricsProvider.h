#pragma once

#include <agent/IAgentModule.h>
#include <agent/vornv2/MetricsProvider.h>
#include <vornv2/VornV2Options.h>

#include <memory>
#include <stdexcept>
#include <string_view>

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::vornv2::providers {

/// The common part of the agent's OS metric providers: the agent they measure for (never
/// null) and their fixed name and realm. So far they measure nothing and write no lines; the
/// measurements come with the metric pipeline's provider work.
class AgentMetricsProvider : public MetricsProvider {
public:
    std::string_view name() const override { return m_name; }
    ::resourceattributes::Realm realm() const override { return m_realm; }
    ::vornv2::Resource resources() const override { return m_resource; }
    util::Result addPayloads(const Interval& /*interval*/, const osapi::Info& /*info*/) override
    {
        return {};
    }
    void clearPayloads() override {}
    void reset() override {}
    void composeMetrics(LineOutput /*out*/) const override {}
    void composeMetadata(LineOutput /*out*/) const override {}

protected:
    /// std::invalid_argument "agent != nullptr" for a null agent.
    AgentMetricsProvider(IAgentModule* agent, std::string_view name,
                         ::resourceattributes::Realm realm)
        : MetricsProvider(requireAgent(agent)), m_name(name), m_realm(realm),
          m_resource(agent->getLog(),
                     std::make_shared<::vornv2::VornV2Options>(agent->getRuntimeConfig()),
                     ::vornv2::InvalidKeyHandler::skip, ::vornv2::InvalidDataHandler::skip)
    {
    }

private:
    static IAgentModule* requireAgent(IAgentModule* agent)
    {
        if (agent == nullptr) {
            throw std::invalid_argument("agent != nullptr");
        }
        return agent;
    }

    std::string_view m_name;
    ::resourceattributes::Realm m_realm;
    ::vornv2::Resource m_resource;
};

} // namespace agent::vornv2::providers
