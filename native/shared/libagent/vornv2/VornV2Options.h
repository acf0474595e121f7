#pragma once

#include <util/RuntimeProperty.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace util {
class RuntimeConfig;
}

namespace vornv2 {

/// The runtime properties that steer the line model, read anew at every use so that a change
/// from the server applies to the next line. Shared by the builders, metrics and resources made
/// for one purpose.
class VornV2Options {
public:
    static constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

    /// Registers the four properties (with their defaults) in the store and keeps handles.
    explicit VornV2Options(util::RuntimeConfig& runtimeConfig);

    /// optionRuntimeValidateVornV2Values: whether the data handler checks values.
    bool validateValues() const { return m_validateValues.get(); }
    /// debugDisableResourceAttributesAdaptationNative: keys and values are not rewritten and no
    /// size limit applies.
    bool adaptationDisabled() const { return m_adaptationDisabled.get(); }

    /// (total, customer): the most pairs on one line and the most customer pairs among them.
    std::pair<std::uint64_t, std::uint64_t> dimensionLimits() const;

private:
    util::RuntimeBooleanProperty m_validateValues;
    util::RuntimeBooleanProperty m_adaptationDisabled;
    util::RuntimeIntegerProperty m_maxPairs;
    util::RuntimeIntegerProperty m_customerPercentage;
};

} // namespace vornv2
