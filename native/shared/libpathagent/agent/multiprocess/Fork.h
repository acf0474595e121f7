#pragma once

#include <cstdint>
#include <memory>

namespace agent::multiprocess {

/// A fork of the calling process with two pipes through which parent and child signal each
/// other with single bytes and notice when the other side is gone (end of file on the pipe).
class Fork {
public:
    virtual ~Fork() = default;

    virtual bool isChild() const = 0;
    /// The result of fork(): the child's pid in the parent, 0 in the child.
    virtual std::int32_t getChildPid() const = 0;
    /// True only in the process that called fork(), not in anything it forks later.
    virtual bool isParent() const = 0;
    /// Parent side only: 0 when the child has ended (or is no child of ours any more), 1 on
    /// time-out, 2 on the child side or when the wait failed.
    virtual int waitForChildExit(std::int64_t timeoutMs) = 0;
    /// Writes one byte to the other side; a failed write is ignored.
    virtual void signal() = 0;
    /// 0 when the other side signalled, 1 on time-out, 2 when it closed its end (or an error).
    virtual int waitForSignal(std::int64_t timeoutMs) = 0;
    /// As above, without time-out.
    virtual int waitForSignal() = 0;
};

} // namespace agent::multiprocess
