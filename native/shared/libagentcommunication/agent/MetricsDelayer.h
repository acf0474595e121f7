#pragma once

// A shared flag that lets one component hold the agent's metric collection back until it is
// ready, and lets the collectors ask before each cycle.

#include <source_location>

namespace agent {

class MetricsDelayer {
public:
    /// Whether metric collection may run now; the location is the caller's, for the log.
    virtual bool isReady(std::source_location location = std::source_location::current()) = 0;
    virtual void markReady(bool ready,
                           std::source_location location = std::source_location::current()) = 0;
    virtual ~MetricsDelayer() = default;
};

} // namespace agent
