#pragma once

namespace agent {

/// An agent whose technology has a runtime of its own that threads must join before they run
/// its code (managed request handlers, managed timers).
class IManagedRuntime {
public:
    virtual ~IManagedRuntime() = default;

    /// Called on an agent thread before it attaches, for runtimes that prepare a thread (its
    /// stack, its signal mask) before the attach proper. Throws when the thread cannot join.
    virtual void onThreadStarting() {}
    /// Whether the runtime can take threads now; asked before each attach.
    virtual bool isRuntimeAvailable() = 0;
    /// Joins the calling thread to the runtime under the name; daemon threads do not keep the
    /// runtime alive. Throws when it cannot.
    virtual void attachCurrentThread(const char* name, bool daemon) = 0;
    virtual void detachCurrentThread() = 0;

protected:
    IManagedRuntime() = default;
    IManagedRuntime(const IManagedRuntime&) = default;
    IManagedRuntime& operator=(const IManagedRuntime&) = default;
};

} // namespace agent
