#pragma once

#include <agent/OpenTelemetryData.h>
#include <correlation/node/Attributes.h>
#include <util/RuntimeProperty.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace resourceattributes {
class ResourceAttributeStorage;
} // namespace resourceattributes

namespace util {
class Log;
} // namespace util

namespace agent {

/// Selects the resource attributes that go with the traces of this process from the agent's
/// resource-attribute tables and from the OpenTelemetry variables. A later attribute replaces
/// an earlier one with the same key; beyond the container's 64 attributes further ones are
/// dropped. The two switches are read at each collection.
class CorrelationResourceAttributeCollector {
public:
    using Storage = ::resourceattributes::ResourceAttributeStorage;

    /// The ten keys the primary-fields switch leaves out.
    static constexpr std::array<std::string_view, 10> PRIMARY_FIELDS = {
        "aws.account.id",     "aws.region",        "azure.location", "azure.resource.group",
        "azure.subscription", "zq.host_group.id",  "gcp.project.id", "gcp.region",
        "k8s.cluster.name",   "k8s.namespace.name"};
    static constexpr std::array<std::string_view, 2> INTEGER_ATTRIBUTES = {"faas.max_memory",
                                                                           "process.pid"};
    static constexpr std::array<std::string_view, 20> STRING_ATTRIBUTES = {
        "aws.arn",
        "aws.lambda.initialization_type",
        "azure.resource.id",
        "azure.subscription",
        "azure.location",
        "azure.resource.group",
        "cloud.resource_id",
        "cloud.account.id",
        "cloud.region",
        "cloud.provider",
        "cloud.platform",
        "faas.name",
        "faas.version",
        "gcp.resource.name",
        "os.name",
        "zq.env_vars.zq_tags",
        "zq.env_vars.zq_custom_prop",
        "zq.security_context",
        "zq.cost.costcenter",
        "zq.cost.product"};
    static constexpr std::string_view TOPOLOGY_PREFIX = "zq.varnholdex.";
    static constexpr std::string_view PRIMARY_TAGS_PREFIX = "primary_tags.";

    CorrelationResourceAttributeCollector(util::Log* log, std::string language, std::string version,
                                          util::RuntimeBooleanProperty primaryFieldsDisabled,
                                          util::RuntimeBooleanProperty topologyEnrichmentDisabled);

    /// The telemetry SDK attributes, the executable's name and path, the topology and primary
    /// tag prefixes, the primary fields, the integer and the text attributes, in this order.
    /// A key is looked up in the primary table, then in the secondary one (may be null).
    correlation::ResourceAttributes collect(const Storage& primary,
                                            const Storage* secondary = nullptr) const;
    /// Every pair with a key and a value, as texts; empty for no list.
    correlation::ResourceAttributes collectFromOpenTelemetry(const OpenTelemetryPairs* list) const;

    /// A base-10 signed 64-bit number: an optional "-", then digits only, within range.
    static bool parseInteger(std::string_view text, std::int64_t& value) noexcept;

private:
    using Tables = std::vector<const Storage*>;
    using Out = correlation::ResourceAttributes;

    bool isExcluded(std::string_view key) const;
    void addTelemetrySdkAttributes(Out& out) const;
    void addProcessExecutableAttributes(Out& out, const Tables& tables) const;
    void addPrefixedAttributes(Out& out, const Tables& tables, std::string_view prefix) const;
    template <std::size_t N>
    void addStringAttributes(Out& out, const Tables& tables,
                             const std::array<std::string_view, N>& keys) const;
    void addIntegerAttributes(Out& out, const Tables& tables) const;

    util::Log* m_log;
    std::string m_language;
    std::string m_version;
    util::RuntimeBooleanProperty m_primaryFieldsDisabled;
    util::RuntimeBooleanProperty m_topologyEnrichmentDisabled;
};

} // namespace agent
