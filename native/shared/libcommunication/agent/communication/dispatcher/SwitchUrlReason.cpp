/*
 * Maps a switch reason to a string literal, so the caller has nothing to free.
 */
#include <agent/communication/dispatcher/SwitchUrlReason.h>

namespace agent::communication::dispatcher {

const char* toString(SwitchUrlReason reason) noexcept
{
    switch (reason) {
    case SwitchUrlReason::INITIAL_CONNECT:
        return "INITIAL_CONNECT";
    case SwitchUrlReason::PERIODIC_SWITCH:
        return "PERIODIC_SWITCH";
    case SwitchUrlReason::REDISTRIBUTE_CONNECTIONS:
        return "REDISTRIBUTE_CONNECTIONS";
    case SwitchUrlReason::HEARTBEAT_FAILED:
        return "HEARTBEAT_FAILED";
    }
    // Reached for an int outside the enumerators that was cast to the type.
    return "unknown";
}

} // namespace agent::communication::dispatcher
