#pragma once

#include <agent/communication/MessageAllocator.h>

#include <correlation/SendState.h>

#include <memory>

namespace correlation {
class Correlation;
class ISubPathMessageVisitor;
} // namespace correlation

namespace agent {

/// What the sub-path sender does with a sending cycle and the messages it writes, by the
/// agent's way of sending.
class SubPathMessageProcessor {
public:
    /// A serialised message, shared by its holders; its bytes are read when it is sent.
    using SharedMessage = std::shared_ptr<communication::MessageAllocator::AutoPointer>;

    virtual ~SubPathMessageProcessor() = default;

    /// Takes one message the cycle wrote.
    virtual void processMessage(const SharedMessage& message) = 0;
    /// Runs one sending cycle of the tracing core; its messages come back through the visitor.
    virtual void runSendingCycle(correlation::Correlation& correlation,
                                 correlation::ISubPathMessageVisitor& visitor,
                                 correlation::SendState sendState) = 0;

protected:
    SubPathMessageProcessor() = default;
    SubPathMessageProcessor(const SubPathMessageProcessor&) = default;
    SubPathMessageProcessor& operator=(const SubPathMessageProcessor&) = default;
};

} // namespace agent
