#pragma once

namespace agent::communication {

/// Runs the agent's heartbeats, periodic requests and periodic event tasks. So far only the
/// handle that the agent hands out; the registrations arrive with the messaging layer.
class PeriodicMessageCenter {
public:
    virtual ~PeriodicMessageCenter() = default;

protected:
    PeriodicMessageCenter() = default;
    PeriodicMessageCenter(const PeriodicMessageCenter&) = default;
    PeriodicMessageCenter& operator=(const PeriodicMessageCenter&) = default;
};

} // namespace agent::communication
