#pragma once

#include <agent/multiprocess/ByteView.h>

#include <cstdint>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// The companion's half of one command: parses a payload and applies it. Runs on the
/// transport's receive thread only.
class CompanionEventReceiverBase {
public:
    CompanionEventReceiverBase() = default;
    CompanionEventReceiverBase(const CompanionEventReceiverBase&) = delete;
    CompanionEventReceiverBase& operator=(const CompanionEventReceiverBase&) = delete;
    virtual ~CompanionEventReceiverBase() = default;

    /// The payload starts after the command id. A truncated payload throws
    /// util::AssertionErrorException before anything is applied. The debug log is null unless
    /// communication debugging is on.
    virtual void process(ByteView payload, util::Log* log) = 0;
    virtual std::uint32_t getCommandId() const = 0;
};

} // namespace agent::multiprocess
