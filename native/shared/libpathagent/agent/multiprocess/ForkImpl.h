#pragma once

#include <agent/multiprocess/Fork.h>
#include <agent/multiprocess/SteadyClock.h>

#include <cstdint>
#include <memory>

namespace agent::multiprocess {

/// The fork with its two pipes: the child writes into pipeA and reads pipeB, the parent the
/// other way round. Both pipes are close-on-exec, so that a program a worker starts cannot keep
/// an end open and hide the other side's exit.
class ForkImpl final : public Fork {
public:
    struct Pipe {
        std::int32_t read = -1;
        std::int32_t write = -1;
    };

    /// Forks. With `daemonize` the child starts its own session, ignores SIGHUP, SIGUSR1,
    /// SIGPIPE and SIGXFSZ, and closes its write end on SIGTERM (without ending). Throws
    /// util::BaseException "Creating a pipe failed" or "fork failed".
    explicit ForkImpl(bool daemonize, SteadyClock clock = {});
    ~ForkImpl() override;

    ForkImpl(const ForkImpl&) = delete;
    ForkImpl& operator=(const ForkImpl&) = delete;

    /// The fork, or null when a pipe or the fork failed; other exceptions pass on.
    static std::unique_ptr<Fork> create(bool daemonize, SteadyClock clock = {});

    bool isChild() const override { return childPid == 0; }
    std::int32_t getChildPid() const override { return childPid; }
    bool isParent() const override;
    int waitForChildExit(std::int64_t timeoutMs) override;
    void signal() override;
    int waitForSignal(std::int64_t timeoutMs) override;
    int waitForSignal() override;

private:
    /// 1 when a byte arrived, 0 on time-out, -1 at end of file, on error or without a descriptor.
    int waitOnPipe(std::int64_t timeoutMs);

    Pipe pipeA;
    Pipe pipeB;
    Pipe* readPipe = nullptr;
    Pipe* writePipe = nullptr;
    std::int32_t childPid = -1;
    std::int32_t parentPid = -1;
    SteadyClock m_clock;
};

} // namespace agent::multiprocess
