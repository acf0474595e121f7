#pragma once

// The seven resources the vorn v2 module writes ahead of its realms' metric lines: the cloud
// instance, the container, the custom properties, the general source attributes, the host, the
// process and the user's tags.

#include <agent/vornv2/resources/AgentResource.h>

#include <vornv2/Resource.h>

#include <gsl/gsl.h>

#include <string_view>

namespace agent::vornv2::resources {

/// Host realm: the zone, region and ARN of an EC2 instance, the location and resource id of an
/// Azure VM, or the full resource name of a Compute Engine instance, from the first refresh
/// that finds the agent's cloud record; fixed from then on.
class CloudData final : public AgentResource {
public:
    explicit CloudData(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override;
    ::resourceattributes::Realm realm() const override;
    void refresh() override;

private:
    bool m_resolved = false;
};

/// The id resources keep the dimensions their constructor found and look their topology id
/// up in the agent's resource attributes at every refresh.
class SnapshotResource : public AgentResource {
protected:
    SnapshotResource(gsl::not_null<IAgentModule*> agent, ::vornv2::InvalidKeyHandler keyHandler,
                     ::vornv2::InvalidDataHandler dataHandler);
    /// The dimension set becomes a copy of the snapshot.
    void restoreSnapshot();

    ::vornv2::Resource m_snapshot;
};

/// Container realm: the container group and instance entity ids (for a process in a container
/// group), the Kubernetes namespace and pod uid, and "zq.varnholdex.container".
class ContainerIDs final : public SnapshotResource {
public:
    ContainerIDs(gsl::not_null<IAgentModule*> agent, ::vornv2::InvalidKeyHandler keyHandler,
                 ::vornv2::InvalidDataHandler dataHandler);

    std::string_view name() const override;
    ::resourceattributes::Realm realm() const override;
    void refresh() override;
};

/// Host realm: the configured custom properties as customer dimensions. A property stays
/// after it left the configuration.
class CustomProperties final : public AgentResource {
public:
    explicit CustomProperties(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override;
    ::resourceattributes::Realm realm() const override;
    void refresh() override;
};

/// General realm: the process group instance as the source entity of the metrics.
class GeneralAttributes final : public AgentResource {
public:
    GeneralAttributes(gsl::not_null<IAgentModule*> agent, ::vornv2::InvalidKeyHandler keyHandler,
                      ::vornv2::InvalidDataHandler dataHandler);

    std::string_view name() const override;
    ::resourceattributes::Realm realm() const override;
    void refresh() override;
};

/// Host realm: the host entity id, the semantic host name, the host group, and
/// "zq.varnholdex.host" unless the host is not to be trusted (a standalone agent in a
/// container that is not a cloud-native full stack of the OS agent's tenant).
class HostIDs final : public SnapshotResource {
public:
    HostIDs(gsl::not_null<IAgentModule*> agent, ::vornv2::InvalidKeyHandler keyHandler,
            ::vornv2::InvalidDataHandler dataHandler);

    std::string_view name() const override;
    ::resourceattributes::Realm realm() const override;
    void refresh() override;
};

/// Process realm: the process group and instance entity ids, the process id and
/// "zq.varnholdex.process".
class ProcessIDs final : public SnapshotResource {
public:
    ProcessIDs(gsl::not_null<IAgentModule*> agent, ::vornv2::InvalidKeyHandler keyHandler,
               ::vornv2::InvalidDataHandler dataHandler);

    std::string_view name() const override;
    ::resourceattributes::Realm realm() const override;
    void refresh() override;
};

/// Host realm, rebuilt at every refresh: the agent's primary fields (own) and primary tags
/// (customer), then the tokens of the TAGS setting (ZQ_TAGS) as customer dimensions. Keys and
/// values are checked strictly; a bad pair is left out with a warning.
class Tags final : public AgentResource {
public:
    explicit Tags(gsl::not_null<IAgentModule*> agent);

    std::string_view name() const override;
    ::resourceattributes::Realm realm() const override;
    void refresh() override;
};

} // namespace agent::vornv2::resources
