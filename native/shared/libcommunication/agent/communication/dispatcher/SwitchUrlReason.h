#pragma once

namespace agent::communication::dispatcher {

/// Why the server address is chosen anew.
enum class SwitchUrlReason : int {
    INITIAL_CONNECT = 0,
    PERIODIC_SWITCH = 1,
    REDISTRIBUTE_CONNECTIONS = 2,
    HEARTBEAT_FAILED = 3,
};

/// The enumerator's name, "unknown" for any other value.
const char* toString(SwitchUrlReason reason) noexcept;

} // namespace agent::communication::dispatcher
