#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace agent::communication {
class DispatcherStatistics;
} // namespace agent::communication

namespace agent::communication::dispatcher::detail {

/// One packed envelope container whose delivery failed. Destroyed while it still knows its
/// statistics, its messages count as dropped; a delivered one forgets them first.
struct BackupMessage {
    BackupMessage(std::vector<std::uint8_t> bytes, std::size_t messageCount,
                  DispatcherStatistics* statistics) noexcept
        : bytes(std::move(bytes)), messageCount(messageCount), statistics(statistics)
    {
    }
    ~BackupMessage();
    BackupMessage(const BackupMessage&) = delete;
    BackupMessage& operator=(const BackupMessage&) = delete;

    std::vector<std::uint8_t> bytes;
    /// Milliseconds of the backup queue's clock; 0 until first enqueued.
    std::int64_t timestamp = 0;
    std::size_t messageCount = 0;
    DispatcherStatistics* statistics = nullptr;
    /// An exchange of it went out whole and got no answer: the server may hold it already.
    bool unanswered = false;
};

} // namespace agent::communication::dispatcher::detail
