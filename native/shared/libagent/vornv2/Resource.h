#pragma once

#include <vornv2/Dimensions.h>

#include <vornv2/detail/LineFormatter.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace util {
class Log;
}

namespace vornv2 {

class VornV2Options;

/// A bag of resource dimensions that several metric lines share, written as a resource line
/// ahead of them. Copied by value: the options stay shared, the sets are copied.
class Resource {
public:
    Resource(util::Log* log, std::shared_ptr<VornV2Options> options, InvalidKeyHandler keyHandler,
             InvalidDataHandler dataHandler);

    /// Admits the pair under the resource's handlers and stores it into the target set; a
    /// dropped pair or Unset stores nothing. Throws vornv2::Exception under raise.
    Resource& addDimension(DimensionTarget target, std::string_view key, const Kvp& value);

    /// Other's own pairs win over this resource's pairs of the same key; other's customer pairs
    /// come in unless this resource now has the key as its own. Log, options and handlers stay.
    void merge(const Resource& other);

    util::Log* log() const noexcept { return m_log; }
    const std::shared_ptr<VornV2Options>& options() const noexcept { return m_options; }
    InvalidKeyHandler keyHandler() const noexcept { return m_keyHandler; }
    InvalidDataHandler dataHandler() const noexcept { return m_dataHandler; }
    const OwnDimensions& own() const noexcept { return m_own; }
    const CustomerDimensions& customer() const noexcept { return m_customer; }

private:
    util::Log* m_log;
    std::shared_ptr<VornV2Options> m_options;
    InvalidKeyHandler m_keyHandler;
    InvalidDataHandler m_dataHandler;
    OwnDimensions m_own;
    CustomerDimensions m_customer;
};

namespace detail {
/// "+ " and the dimension segment and a line feed; "+" and a line feed without pairs.
void appendResourceLine(fmt::appender out, const Resource& resource);
} // namespace detail

} // namespace vornv2

/// "{}" writes the resource line.
template <>
struct fmt::formatter<vornv2::Resource>
    : vornv2::detail::LineFormatter<vornv2::Resource, &vornv2::detail::appendResourceLine> {
};
