#pragma once

#include <cstdint>
#include <string>

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::metrics {

/// Which message family a dispatcher sends.
struct MetricsDispatcherBehavior {
    enum Enum : std::int32_t {
        /// Timeseries messages with statistics, normally every sixth sampling call.
        SEND_TIME_SERIES = 0,
        /// One reported value per series at every sampling call, to the host's OS agent.
        SEND_MEASUREMENT_TO_OSAGENT = 1,
    };

    static std::string toString(std::int64_t value);
};

struct MetricsDispatcherOptions {
    /// Run on the centre's managed event timer instead of its ordinary event timer.
    bool useManagedEventTimer = false;
    /// The agent message kinds (series by id); false: the plugin kinds (series by name).
    bool sendAgentMessages = true;
    std::int32_t behavior = MetricsDispatcherBehavior::SEND_TIME_SERIES;
    /// The sampling interval in base periods of the periodic message centre.
    std::uint16_t samplingIntervalMultiplier = 1;
    /// Sampling calls after which a sending period closes.
    std::uint16_t samplingCallsPerPeriod = 6;
    /// Written with the text identifiers of the plugin message kinds.
    std::uint16_t stringCharacterSetId = 367;

    /// "{flag, flag, behaviour, multiplier, calls, ccsid}".
    std::string toString() const;
};

/// The options every user starts from: measurements to the OS agent at every call when the
/// agent hands its measurements there and "optionSwitchTimeSeriesSendingFromOsAgentToClusterNative"
/// is off, else timeseries to the server every sixth call.
MetricsDispatcherOptions makeMetricsDispatcherOptions(IAgentModule& agent);

} // namespace agent::metrics
