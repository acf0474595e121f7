#pragma once

#include <util/IClockProvider.h>

#include <boost/function.hpp>
#include <boost/signals2/connection.hpp>

namespace agent::communication {
class PeriodicMessageCenter;
namespace dispatcher {
class DispatcherEasy;
} // namespace dispatcher
} // namespace agent::communication

namespace agent {

/// The agent's clock provider: cluster time once the server has told it, or a trusted
/// system time. Callers that must not send unsynchronised time stamps ask isTimeAvailable.
class ISynchronizedClock : public util::IClockProvider {
public:
    using TimeAvailableFunction = boost::function<void()>;

    /// Runs the function once time is available: later through the one-time signal, or at
    /// once on the caller's thread (then the connection is empty). An empty function throws
    /// boost::bad_function_call.
    virtual boost::signals2::connection onTimeAvailable(const TimeAvailableFunction& function) = 0;
    /// The first synchronisation, synchronously; failures are logged, never thrown.
    virtual void sendInitialSyncRequest(communication::dispatcher::DispatcherEasy& dispatcher) = 0;
    /// Registers the periodic synchronisation with the centre.
    virtual void registerPeriodicSyncRequests(communication::PeriodicMessageCenter& center) = 0;
    /// Whether now() can be read.
    virtual bool isTimeAvailable() const = 0;
    /// In a forked child, before anything reads the time: every tracing thread and every log
    /// line takes the clock's words, and the parent's other threads that held one at the fork
    /// do not exist here.
    virtual void resetLocksAfterFork() noexcept = 0;
};

} // namespace agent
