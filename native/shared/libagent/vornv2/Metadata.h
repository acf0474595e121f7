#pragma once

#include <vornv2/Type.h>

#include <vornv2/detail/LineFormatter.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace vornv2 {

class Metric;
class MetricBuilder;

/// The metadata line of a metric key: display name, unit and description, each stored quoted.
class Metadata {
public:
    explicit Metadata(const Metric& metric);
    explicit Metadata(const MetricBuilder& builder);

    /// At most 63 bytes of a-z, A-Z, 0-9, "%", "[", "]", "/", "_" and blank; else throws
    /// vornv2::Exception.
    Metadata& unit(std::string_view text);
    /// Any valid text (checkStringValidity); else throws vornv2::Exception.
    Metadata& displayName(std::string_view text);
    Metadata& description(std::string_view text);

    const std::string& key() const noexcept { return m_key; }
    Type type() const noexcept { return m_type; }
    const std::optional<std::string>& displayNameText() const noexcept { return m_displayName; }
    const std::optional<std::string>& unitText() const noexcept { return m_unit; }
    const std::optional<std::string>& descriptionText() const noexcept { return m_description; }

private:
    Metadata(std::string key, Type type) : m_key(std::move(key)), m_type(type) {}

    std::string m_key;
    Type m_type;
    std::optional<std::string> m_displayName;
    std::optional<std::string> m_unit;
    std::optional<std::string> m_description;
};

namespace detail {
/// "# key word zq.meta.displayName=...,zq.meta.unit=...,zq.meta.description=..." and a line
/// feed; nothing when no text is set.
void appendMetadataLine(fmt::appender out, const Metadata& metadata);
} // namespace detail

} // namespace vornv2

template <>
struct fmt::formatter<vornv2::Metadata>
    : vornv2::detail::LineFormatter<vornv2::Metadata, &vornv2::detail::appendMetadataLine> {
};
