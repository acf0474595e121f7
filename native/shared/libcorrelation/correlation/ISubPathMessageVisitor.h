#pragma once

namespace correlation {

/// The receiver of the messages a sending cycle writes: the sub-path sender thread of the
/// agent. It registers itself in the tracing core when its thread starts. So far only its
/// wake-up, which the core calls when there is new work.
class ISubPathMessageVisitor {
public:
    virtual ~ISubPathMessageVisitor() = default;

    /// Ends the sender's wait for the next cycle (a no-op while it is not waiting).
    virtual void wakeUp() = 0;
};

} // namespace correlation
