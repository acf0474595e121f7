/*
 * Turns dispatcher options into text and picks an agent's starting options from its OS agent
 * channel and one boolean switch.
 */
#include <agent/IAgentModule.h>
#include <agent/metrics/MetricsDispatcherOptions.h>
#include <agent/metrics/detail/EnumText.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>

namespace agent::metrics {

std::string MetricsDispatcherBehavior::toString(std::int64_t value)
{
    switch (value) {
    case SEND_TIME_SERIES:
        return "agent::metrics::MetricsDispatcherBehavior::SEND_TIME_SERIES";
    case SEND_MEASUREMENT_TO_OSAGENT:
        return "agent::metrics::MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT";
    // The options hold the behaviour as a plain 32-bit number, so a value outside the enum can
    // arrive here; 7 ends in "Enum(7)".
    default:
        return detail::unknownEnumText("agent::metrics::MetricsDispatcherBehavior::Enum", value);
    }
}

std::string MetricsDispatcherOptions::toString() const
{
    // The doubled braces are fmt's escape for literal ones; default options end in
    // "SEND_TIME_SERIES, 1, 6, 367}".
    return fmt::format("{{{}, {}, {}, {}, {}, {}}}", useManagedEventTimer, sendAgentMessages,
                       MetricsDispatcherBehavior::toString(behavior), samplingIntervalMultiplier,
                       samplingCallsPerPeriod, stringCharacterSetId);
}

MetricsDispatcherOptions makeMetricsDispatcherOptions(IAgentModule& agent)
{
    MetricsDispatcherOptions options;
    // The agent's OS agent channel is where its measurements go when it has one.
    const bool toOsAgent = agent.isOsAgentCommunicationEnabled();
    // The test short-circuits: without an OS agent channel the switch is neither registered nor
    // read. Its default of true selects timeseries, so measurements need both the channel and a
    // switch set to false.
    if (toOsAgent &&
        !agent.getRuntimeConfig()
             .registerBoolean("optionSwitchTimeSeriesSendingFromOsAgentToClusterNative", true)
             .get()) {
        options.behavior = MetricsDispatcherBehavior::SEND_MEASUREMENT_TO_OSAGENT;
        options.samplingCallsPerPeriod = 1;
    } else {
        options.behavior = MetricsDispatcherBehavior::SEND_TIME_SERIES;
        options.samplingCallsPerPeriod = 6;
    }
    return options;
}

} // namespace agent::metrics
