#pragma once

#include <vornv2/Resource.h>

#include <resourceattributes/ResourceAttributeTypes.h>

#include <string_view>

namespace agent::vornv2 {

/// The resource dimensions of one realm (host, container, process ...), which the module
/// writes as a resource line ahead of that realm's metric lines.
class Resource {
public:
    virtual ~Resource() = default;

    virtual std::string_view name() const = 0;
    virtual ::resourceattributes::Realm realm() const = 0;
    /// Updates the dimensions from the agent; the module reads them (dimensions) afterwards.
    virtual void refresh() = 0;

    const ::vornv2::Resource& dimensions() const noexcept { return m_dimensions; }

protected:
    explicit Resource(::vornv2::Resource dimensions) : m_dimensions(std::move(dimensions)) {}

    ::vornv2::Resource m_dimensions;
};

} // namespace agent::vornv2
