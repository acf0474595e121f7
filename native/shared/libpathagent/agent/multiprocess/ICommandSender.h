#pragma once

namespace agent::multiprocess {

class CmdQueue;

/// A producer of commands that the multi-process handler gives the worker's command queue
/// once the worker has one.
class ICommandSender {
public:
    virtual ~ICommandSender() = default;
    virtual void setCmdQueue(CmdQueue* queue) = 0;

protected:
    ICommandSender() = default;
    ICommandSender(const ICommandSender&) = default;
    ICommandSender& operator=(const ICommandSender&) = default;
};

} // namespace agent::multiprocess
