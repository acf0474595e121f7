#pragma once

#include <cstdint>
#include <memory>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class CompanionEventReceiverBase;
class IMultiProcessHandler;

/// The companion's end of a transport: the transport receives whole frames (command id and
/// payload) and hands each to processEvent, which calls the receiver registered for the id.
/// All receivers are registered before start; processEvent runs on the receive thread only.
class CompanionReceiverBase {
public:
    /// The log is required (util::AssertionErrorException without one); the handler may be
    /// null.
    CompanionReceiverBase(util::Log* log, IMultiProcessHandler* handler);
    CompanionReceiverBase(const CompanionReceiverBase&) = delete;
    CompanionReceiverBase& operator=(const CompanionReceiverBase&) = delete;
    virtual ~CompanionReceiverBase();

    virtual void start() = 0;
    virtual void stop() = 0;

    /// Handles one complete frame; true when a receiver was found. A frame shorter than a
    /// command id, and a receiver's failure, throw (util::AssertionErrorException for
    /// truncated payloads): the receive loop logs it and goes on with the next frame.
    bool processEvent(const unsigned char* begin, const unsigned char* end);
    /// Stores the receiver under its command id; a later one with the same id replaces it.
    void registerReceiver(std::shared_ptr<CompanionEventReceiverBase> receiver);
    util::Log* getLog() const noexcept;
    /// Once per pass of the receive loop: lets the handler publish the shared states.
    void onReceiveRound();

protected:
    IMultiProcessHandler* getHandler() const noexcept;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace agent::multiprocess
