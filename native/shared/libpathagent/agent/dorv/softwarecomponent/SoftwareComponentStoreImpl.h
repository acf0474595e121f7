#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentStore.h>

#include <cstdint>

namespace agent::dorv::softwarecomponent {

/// The store bounded by a number of components and a number of locations per component.
class SoftwareComponentStoreImpl final : public SoftwareComponentStore {
public:
    SoftwareComponentStoreImpl(std::uint64_t maxComponents, std::uint64_t maxLocations);

    bool add(std::uint64_t identifier, SoftwareComponentRecord record) override;
    /// Refused for an empty location, an unknown component, or one that already holds the
    /// maximum number of locations (so with a maximum of 0 a component keeps only the location
    /// it was added with).
    bool addLocation(std::uint64_t identifier, const std::string& location) override;
    bool contains(std::uint64_t identifier) const override;
    const SoftwareComponentRecord* find(std::uint64_t identifier) const override;
    std::vector<std::uint64_t> getIdentifiers() const override;
    bool hasChanges() const override { return m_changed; }
    void clearChanges() override { m_changed = false; }
    const_iterator begin() const override { return m_components.begin(); }
    const_iterator end() const override { return m_components.end(); }
    std::size_t size() const override { return m_components.size(); }

private:
    std::uint64_t m_maxComponents;
    std::uint64_t m_maxLocations;
    Components m_components;
    bool m_changed = false;
};

} // namespace agent::dorv::softwarecomponent
