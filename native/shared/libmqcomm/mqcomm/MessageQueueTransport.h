#pragma once

#include <util/Log.h>

namespace mqcomm {

/// What every transport of the channel holds: the agent log and the runtime switch of the
/// channel's debug lines (debugSocketPipeLogNative).
class MessageQueueTransport {
public:
    MessageQueueTransport(util::Log* log, const bool* debugLogFlag) noexcept
        : _log(log), _debugLogFlag(debugLogFlag)
    {
    }
    virtual ~MessageQueueTransport() = default;

    MessageQueueTransport(const MessageQueueTransport&) = delete;
    MessageQueueTransport& operator=(const MessageQueueTransport&) = delete;

protected:
    util::Log* _log;
    const bool* _debugLogFlag;
};

} // namespace mqcomm
