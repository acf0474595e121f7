#pragma once

#include <cstdint>

namespace util {
class Log;
} // namespace util

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

/// The sampling switches in force, copied from the tracing core's settings whenever a decision
/// needs them, so that one decision sees one consistent set.
struct SamplingSettings {
    /// 0..7 configured; anything else means none.
    std::int32_t fixedAgentExponent = -1;
    std::int32_t resourceRequestLimitPercent = 10;
    bool enableFixedReductionRuleBasedSampling = true;
    bool enableFixedExponentSampling = true;
    bool enableFixedUrlBasedSampling = false;
    bool enableEmergencySampling = false;
    /// The core's log while adaptive sampling is debug-logged, else null.
    util::Log* log = nullptr;

    static SamplingSettings read(Correlation& correlation);

    static bool isFixedAgentExponent(std::int32_t exponent) noexcept
    {
        return exponent >= 0 && exponent <= 7;
    }
    /// Every root path follows the fixed agent exponent instead of the adaption.
    bool fixedAgentSampling() const noexcept
    {
        return isFixedAgentExponent(fixedAgentExponent) &&
               (enableFixedExponentSampling || enableEmergencySampling);
    }
};

} // namespace correlation::sampling
