#include <agent/dorv/softwarecomponent/SoftwareComponentStoreImpl.h>

#include <utility>

namespace agent::dorv::softwarecomponent {

SoftwareComponentStoreImpl::SoftwareComponentStoreImpl(std::uint64_t maxComponents,
                                                       std::uint64_t maxLocations)
    : m_maxComponents(maxComponents), m_maxLocations(maxLocations)
{
}

bool SoftwareComponentStoreImpl::add(std::uint64_t identifier, SoftwareComponentRecord record)
{
    if (m_components.size() >= m_maxComponents) {
        return false;
    }
    if (!m_components.try_emplace(identifier, std::move(record)).second) {
        return false;
    }
    m_changed = true;
    return true;
}

bool SoftwareComponentStoreImpl::addLocation(std::uint64_t identifier, const std::string& location)
{
    if (location.empty()) {
        return false;
    }
    const auto found = m_components.find(identifier);
    if (found == m_components.end() || found->second.locations.size() >= m_maxLocations) {
        return false;
    }
    const bool added = found->second.locations.insert(location).second;
    if (added) {
        m_changed = true;
    }
    return added;
}

bool SoftwareComponentStoreImpl::contains(std::uint64_t identifier) const
{
    return m_components.contains(identifier);
}

const SoftwareComponentRecord* SoftwareComponentStoreImpl::find(std::uint64_t identifier) const
{
    const auto found = m_components.find(identifier);
    return found != m_components.end() ? &found->second : nullptr;
}

std::vector<std::uint64_t> SoftwareComponentStoreImpl::getIdentifiers() const
{
    std::vector<std::uint64_t> identifiers;
    identifiers.reserve(m_components.size());
    for (const auto& entry : m_components) {
        identifiers.push_back(entry.first);
    }
    return identifiers;
}

} // namespace agent::dorv::softwarecomponent
