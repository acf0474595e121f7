#pragma once

#include <agent/communication/DispatchableUniqueMessage.h>

namespace agent::communication {

class MessageAllocator;

/// Makes the path statistics record of a heartbeat: how many paths were processed and ignored
/// in the last period. An invalid message when there is nothing to report.
class PathStatisticsMessageFactory {
public:
    virtual ~PathStatisticsMessageFactory() = default;
    /// Throws OutOfMessageBuffersException when the allocator has no room.
    virtual DispatchableUniqueMessage createPathStatistics(MessageAllocator& allocator) = 0;
};

/// The factory of an agent without path statistics: never a record.
class NoopPathStatisticsMessageFactory final : public PathStatisticsMessageFactory {
public:
    DispatchableUniqueMessage createPathStatistics(MessageAllocator&) override { return {}; }
};

} // namespace agent::communication
