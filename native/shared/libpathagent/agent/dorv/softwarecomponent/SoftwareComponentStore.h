#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentRecord.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace agent::dorv::softwarecomponent {

/// The components known to the inventory by identifier, ascending. Components are never
/// removed. Not synchronised: the manager's mutex guards every call.
class SoftwareComponentStore {
public:
    using Components = std::map<std::uint64_t, SoftwareComponentRecord>;
    using const_iterator = Components::const_iterator;

    virtual ~SoftwareComponentStore() = default;

    /// False when the store is full or the identifier is known; else stores the record and
    /// marks a change.
    virtual bool add(std::uint64_t identifier, SoftwareComponentRecord record) = 0;
    /// Whether a new location was added to a known component (which marks a change).
    virtual bool addLocation(std::uint64_t identifier, const std::string& location) = 0;
    virtual bool contains(std::uint64_t identifier) const = 0;
    /// Null for an unknown identifier; valid until the next change of the store.
    virtual const SoftwareComponentRecord* find(std::uint64_t identifier) const = 0;
    /// Ascending.
    virtual std::vector<std::uint64_t> getIdentifiers() const = 0;
    virtual bool hasChanges() const = 0;
    virtual void clearChanges() = 0;
    /// The entries in ascending identifier order.
    virtual const_iterator begin() const = 0;
    virtual const_iterator end() const = 0;
    virtual std::size_t size() const = 0;

protected:
    SoftwareComponentStore() = default;
    SoftwareComponentStore(const SoftwareComponentStore&) = default;
    SoftwareComponentStore& operator=(const SoftwareComponentStore&) = default;
};

} // namespace agent::dorv::softwarecomponent
