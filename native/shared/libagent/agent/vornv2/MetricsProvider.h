#pragma once

#include <agent/vornv2/CoreMetricsDebugLog.h>
#include <agent/vornv2/Provider.h>

#include <gsl/gsl.h>
#include <util/RuntimeProperty.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent {
class IAgentModule;
} // namespace agent

namespace util {
class Log;
} // namespace util

namespace vornv2 {
class VornV2Options;
} // namespace vornv2

namespace agent::vornv2 {

/// The common part of the metric providers: the agent they report for (never null) and the
/// core-metrics debug switch (debugLogVornV2CoreMetricsNative, a bit mask of categories).
class MetricsProvider : public Provider {
public:
    IAgentModule& agent() const noexcept { return *m_agent; }

protected:
    /// Registers debugLogVornV2CoreMetricsNative with the agent's runtime configuration.
    explicit MetricsProvider(gsl::not_null<IAgentModule*> agent);

    util::Log* log() const noexcept { return m_log; }
    util::RuntimeIntegerProperty debugCategories() const noexcept { return m_debugCategories; }
    /// The log while the category's bit is set and the log admits debug lines, else null.
    util::Log* debugLogFor(std::int32_t bit) const;

    /// Options of the line model from the agent's runtime configuration.
    std::shared_ptr<::vornv2::VornV2Options> makeOptions() const;
    /// An empty resource whose key and data handlers normalise.
    ::vornv2::Resource createResource() const;

    /// The value of the key in the agent's resource attributes for this provider's realm (or
    /// the nearest more general realm), primary before secondary; none while the agent has no
    /// resource attributes.
    std::optional<std::string> findResourceAttribute(std::string_view key) const;

    /// The empty resource, and when the key is found the topology source of the provider's
    /// lines: zq.varnholdex_source.type with the type's name and zq.varnholdex_source.id with
    /// the key's value (each with its debug line; function names the writer).
    ::vornv2::Resource sourceResource(std::string_view function, std::string_view typeName,
                                      std::string_view key) const;
    /// The debug line of one resource dimension (category 2).
    void logResourceDimension(std::string_view function, std::string_view key,
                              std::string_view value) const;

private:
    gsl::not_null<IAgentModule*> m_agent;
    util::Log* m_log;
    util::RuntimeIntegerProperty m_debugCategories;
};

/// Providers that report for the monitored process: their resource is the process's.
class ProcessMetricsProvider : public MetricsProvider {
public:
    /// The process as the lines' topology source (zq.varnholdex.process of the realm, or of a
    /// more general one for the Python providers' technology realm); empty when unknown.
    ::vornv2::Resource resources() const override;

protected:
    using MetricsProvider::MetricsProvider;
};

} // namespace agent::vornv2
