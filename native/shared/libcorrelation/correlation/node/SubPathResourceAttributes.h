#pragma once

#include <correlation/node/Attributes.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace correlation {

/// The resource attributes the agent lists for every sub-path, with the hash that names the
/// list on the wire. A new list replaces the held one (and its serialised form) only when its
/// hash differs.
class SubPathResourceAttributes {
public:
    using List = std::vector<std::shared_ptr<const Attribute>>;

    /// Takes the list; true when it replaced the held one.
    bool set(List&& attributes);
    /// A copy of the held list and its hash.
    List get(std::uint64_t* hash = nullptr) const;
    std::uint64_t hash() const;
    /// The serialised form, kept until the list changes; empty when none is stored.
    std::string serialized() const;
    void setSerialized(std::string bytes);

    static std::uint64_t hashOf(const List& attributes) noexcept;

private:
    mutable std::int32_t m_lock = 0;
    List m_attributes;
    std::uint64_t m_hash = 0;
    std::string m_serialized;
};

} // namespace correlation
