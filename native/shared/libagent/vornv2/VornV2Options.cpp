/*
 * Registers four runtime properties and derives the pair limits of a line from three of them at
 * each call.
 */
#include <vornv2/VornV2Options.h>

#include <util/RuntimeConfig.h>

#include <algorithm>

namespace vornv2 {

VornV2Options::VornV2Options(util::RuntimeConfig& runtimeConfig)
    : m_validateValues(runtimeConfig.registerBoolean("optionRuntimeValidateVornV2Values", true)),
      m_adaptationDisabled(
          runtimeConfig.registerBoolean("debugDisableResourceAttributesAdaptationNative", false)),
      m_maxPairs(runtimeConfig.registerInteger("maxNumberOfDimKeyValuePairs", 100)),
      m_customerPercentage(
          runtimeConfig.registerInteger("debugCustomerDimensionsPercentageLimitOfGlobal", 40))
{
}

std::pair<std::uint64_t, std::uint64_t> VornV2Options::dimensionLimits() const
{
    if (adaptationDisabled()) {
        return {UNLIMITED, UNLIMITED};
    }
    // A negative setting counts as 0; cast as it is, it would become a huge limit.
    const auto total = static_cast<std::uint64_t>(std::max(m_maxPairs.get(), 0));
    const auto percentage =
        static_cast<std::uint64_t>(std::clamp(m_customerPercentage.get(), 0, 100));
    // Rounds down: 40 percent of 7 pairs is 280 / 100, so 2 customer pairs.
    return {total, percentage * total / 100};
}

} // namespace vornv2
