#pragma once

#include <cstdint>

namespace agent::configuration {

/// What a load or an update of the server's configuration changed, and where it came from;
/// the change callback of ConfigFromServer receives both.
struct ConfigFromServerStates {
    /// Bit set of the kinds that changed.
    enum Changed : std::uint32_t {
        NONE = 0,
        RUNTIME_CONFIGURATION = 0x001,
        ACTIVE_STATE = 0x002,
        UEM_CONFIGURATION = 0x004,
        TOPLEVEL_DOMAINS = 0x008,
        JS_AGENT = 0x010,
        MOBILE_RUM_CONFIGURATION = 0x020,
        CUSTOM_RULESET = 0x040,
        UEM_VOLATILE_SETTINGS = 0x080,
        CODE_MODULE_METRIC_SUBSCRIPTIONS = 0x100,
        AGENT_MONITORING_CONFIGURATION = 0x200,
        VULNERABLE_FUNCTION_RULESETS = 0x400,
        AGENT_PATH_SAMPLING_CONFIGURATION = 0x800,
    };

    enum Source : std::int32_t {
        /// The disk caches, at start-up or in the deferred JavaScript-agent load.
        DISK = 0,
        /// The configuration response inside the initial setup response.
        INITIAL_SETUP = 1,
        /// The response to the periodic configuration request.
        PERIODIC_REQUEST = 2,
    };
};

constexpr ConfigFromServerStates::Changed operator|(ConfigFromServerStates::Changed a,
                                                    ConfigFromServerStates::Changed b) noexcept
{
    return static_cast<ConfigFromServerStates::Changed>(static_cast<std::uint32_t>(a) |
                                                        static_cast<std::uint32_t>(b));
}

constexpr ConfigFromServerStates::Changed& operator|=(ConfigFromServerStates::Changed& a,
                                                      ConfigFromServerStates::Changed b) noexcept
{
    return a = a | b;
}

} // namespace agent::configuration
