#pragma once

namespace agent {

/// The agent's resource attributes as their users read them. Its operations arrive with the
/// resource-attribute records; the agent's interfaces already carry it as a base so that their
/// layout does not change then.
class IResourceAttributeProvider {
protected:
    IResourceAttributeProvider() = default;
    IResourceAttributeProvider(const IResourceAttributeProvider&) = default;
    IResourceAttributeProvider& operator=(const IResourceAttributeProvider&) = default;
    ~IResourceAttributeProvider() = default;
};

} // namespace agent
