/*
 * Flattens the core's current configuration and one debug flag into a plain value, from which
 * TopXsortedVector::adapt, for one, takes its resource limit on each run.
 */
#include <correlation/sampling/SamplingSettings.h>

#include <correlation/Correlation.h>
#include <correlation/CorrelationDebugFlags.h>

namespace correlation::sampling {

SamplingSettings SamplingSettings::read(Correlation& correlation)
{
    const auto& c = correlation.config().current();
    SamplingSettings s;
    s.fixedAgentExponent = c.fixedAgentExponent;
    s.resourceRequestLimitPercent =
        static_cast<std::int32_t>(c.trafficControlResourceRequestLimitPercent.get());
    s.enableFixedReductionRuleBasedSampling = c.fixedReductionRuleBasedSampling;
    s.enableFixedExponentSampling = c.fixedExponentSampling;
    s.enableFixedUrlBasedSampling = c.fixedUrlBasedSampling;
    s.enableEmergencySampling = c.emergencySampling;
    // With the flag off the pointer stays null. It is borrowed, so the settings must not outlive
    // the Correlation.
    if (correlation.debugFlags().logAdaptiveSampling.get()) {
        s.log = &correlation.log();
    }
    return s;
}

} // namespace correlation::sampling
