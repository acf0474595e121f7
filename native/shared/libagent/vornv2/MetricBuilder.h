#pragma once

#include <vornv2/Dimensions.h>
#include <vornv2/Metric.h>
#include <vornv2/Type.h>

#include <memory>
#include <string>
#include <string_view>

namespace util {
class Log;
}

namespace vornv2 {

class VornV2Options;

/// Makes the metrics of one key: carries the dimensions that every metric built from now on
/// gets, and the log, options and handlers they are admitted with. The key is checked once,
/// here.
class MetricBuilder {
public:
    /// Throws vornv2::Exception when the key is not a valid non-billable metric key.
    MetricBuilder(util::Log* log, std::shared_ptr<VornV2Options> options, Type type,
                  std::string_view key, type::NonBillable);

    MetricBuilder(MetricBuilder&&) noexcept = default;
    MetricBuilder& operator=(MetricBuilder&&) noexcept = default;

    /// Admits the pair and stores it; a key given again takes the new value, Unset removes it.
    MetricBuilder& addDimension(DimensionTarget target, std::string_view key, const Kvp& value,
                                InvalidKeyHandler keyHandler, InvalidDataHandler dataHandler);

    /// A new metric with the key, options, type and copies of both sets; the builder stays.
    Metric build() const;

    const std::string& key() const noexcept { return m_key; }
    Type type() const noexcept { return m_type; }
    InvalidKeyHandler keyHandler() const noexcept { return m_keyHandler; }
    InvalidDataHandler dataHandler() const noexcept { return m_dataHandler; }
    const OwnDimensions& own() const noexcept { return m_own; }
    const CustomerDimensions& customer() const noexcept { return m_customer; }

private:
    util::Log* m_log;
    std::shared_ptr<VornV2Options> m_options;
    InvalidKeyHandler m_keyHandler = InvalidKeyHandler::normalize;
    InvalidDataHandler m_dataHandler = InvalidDataHandler::normalize;
    std::string m_key;
    OwnDimensions m_own;
    CustomerDimensions m_customer;
    Type m_type;
};

namespace detail {
/// "zq.", then a letter or "_", then printable ASCII without blank in which "," and backslash
/// appear only escaped by a backslash.
bool isValidNonBillableMetricKey(std::string_view key) noexcept;
} // namespace detail

} // namespace vornv2
