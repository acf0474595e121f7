#pragma once

#include <agent/communication/MessageAllocator.h>

#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/SendState.h>

#include <memory>

namespace agent::communication {
struct SendContext;
} // namespace agent::communication

namespace correlation {
class Correlation;
} // namespace correlation

namespace agent {

class SubPathSender;

/// Where the sub-path sender's messages go, by the agent's way of sending: the server, the span
/// exporter or the companion process. Called on the sender thread only.
class SubPathMessageProcessor {
public:
    /// A serialised message, shared by its holders; its bytes are read when it is sent.
    using SharedMessage = std::shared_ptr<communication::MessageAllocator::AutoPointer>;

    virtual ~SubPathMessageProcessor() = default;

    /// Takes one message the cycle wrote. The processor may take its bytes over (by moving them
    /// out of `data`); what it leaves goes back to the cycle's allocator.
    virtual void visit(const communication::SendContext& sendContext,
                       correlation::ISubPathMessageVisitor::Data& data) = 0;
    /// Runs one sending cycle of the tracing core with this processor's allocator; the messages
    /// come back through the sender's visit.
    virtual void sendPaths(correlation::Correlation& correlation, SubPathSender& sender,
                           correlation::SendState state) = 0;

protected:
    SubPathMessageProcessor() = default;
    SubPathMessageProcessor(const SubPathMessageProcessor&) = default;
    SubPathMessageProcessor& operator=(const SubPathMessageProcessor&) = default;
};

} // namespace agent
