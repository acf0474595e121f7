#pragma once

namespace correlation {

class Correlation;

/// Told of every path start of a tracing core (the multi-process handler of a worker process
/// runs its one-time set-up on the first one).
class ICorrelationEventNotification {
public:
    virtual ~ICorrelationEventNotification() = default;

    virtual void onPathStarted(Correlation& correlation) = 0;
};

} // namespace correlation
