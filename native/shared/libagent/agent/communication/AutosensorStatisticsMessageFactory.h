#pragma once

#include <agent/communication/DispatchableUniqueMessage.h>

namespace agent::communication {

class MessageAllocator;

/// Makes the autosensor statistics record of a heartbeat: how the stack sampler behaved in the
/// last period. An invalid message when there is nothing to report.
class AutosensorStatisticsMessageFactory {
public:
    virtual ~AutosensorStatisticsMessageFactory() = default;
    /// Throws OutOfMessageBuffersException when the allocator has no room.
    virtual DispatchableUniqueMessage createAutosensorStatistics(MessageAllocator& allocator) = 0;
};

/// The factory of an agent without autosensor statistics: never a record.
class NoopAutosensorStatisticsMessageFactory final : public AutosensorStatisticsMessageFactory {
public:
    DispatchableUniqueMessage createAutosensorStatistics(MessageAllocator&) override { return {}; }
};

} // namespace agent::communication
