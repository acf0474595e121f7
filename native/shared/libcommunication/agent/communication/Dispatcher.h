#pragma once

namespace agent::communication {

class MessageAllocator;

/// Sends and receives the agent's protocol messages over the collector endpoints. So far the
/// part that the agent core reads: its message allocator and how full its asynchronous sender
/// queue is.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;

    /// The allocator of the messages sent to the server.
    virtual MessageAllocator& getMessageAllocator() = 0;
    /// How full the asynchronous sender's queue is, 0 to 100.
    virtual double getAsyncSenderQueueFillPercentage() const = 0;

protected:
    Dispatcher() = default;
    Dispatcher(const Dispatcher&) = default;
    Dispatcher& operator=(const Dispatcher&) = default;
};

} // namespace agent::communication
