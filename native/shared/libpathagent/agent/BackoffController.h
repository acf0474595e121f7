#pragma once

namespace agent {

/// Counts consecutive failed exports and, past a limit, suspends exporting for a while.
class BackoffController {
public:
    virtual ~BackoffController() = default;

    /// Counts a failure; true when a back-off runs or starts now.
    virtual bool recordFailure() = 0;
    virtual void recordSuccess() = 0;
    /// Counts a message dropped because of the back-off.
    virtual void recordDropped() = 0;
    /// True while a back-off runs; the first call after its end ends it.
    virtual bool isInBackoff() = 0;

protected:
    BackoffController() = default;
    BackoffController(const BackoffController&) = default;
    BackoffController& operator=(const BackoffController&) = default;
};

} // namespace agent
