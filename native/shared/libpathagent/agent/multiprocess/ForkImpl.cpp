#include <agent/multiprocess/ForkImpl.h>

#include <util/BaseException.h>
#include <zq/sigblock.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

namespace agent::multiprocess {

namespace forkimpl {

/// The fork whose write end the SIGTERM handler of a daemonised child closes.
std::atomic<ForkImpl::Pipe*> signalledWritePipe{nullptr};
std::atomic<const ForkImpl*> signalledFork{nullptr};

constexpr unsigned char SIGNAL_BYTE = 0xAF;
constexpr std::int64_t NANOS_PER_MILLI = 1'000'000;
constexpr std::int64_t FOREVER_SLICE_MS = 3'600'000;

void closeDescriptor(std::int32_t& fd) noexcept
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void onSigterm(int, siginfo_t*, void*)
{
    // Async-signal-safe: one atomic load and close().
    ForkImpl::Pipe* pipe = signalledWritePipe.load();
    if (pipe != nullptr && pipe->write >= 0) {
        ::close(pipe->write);
        pipe->write = -1;
    }
}

void sleepMillis(std::int64_t millis) noexcept
{
    timespec remaining{static_cast<time_t>(millis / 1000),
                       static_cast<long>((millis % 1000) * NANOS_PER_MILLI)};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void makePipe(ForkImpl::Pipe& pipe)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw util::BaseException("Creating a pipe failed");
    }
    pipe.read = fds[0];
    pipe.write = fds[1];
}

} // namespace forkimpl

std::unique_ptr<Fork> ForkImpl::create(bool daemonize, SteadyClock clock)
{
    try {
        return std::make_unique<ForkImpl>(daemonize, std::move(clock));
    } catch (const util::BaseException&) {
        return nullptr;
    }
}

ForkImpl::ForkImpl(bool daemonize, SteadyClock clock) : m_clock(std::move(clock))
{
    auto closeAll = [this] {
        forkimpl::closeDescriptor(pipeA.read);
        forkimpl::closeDescriptor(pipeA.write);
        forkimpl::closeDescriptor(pipeB.read);
        forkimpl::closeDescriptor(pipeB.write);
    };
    try {
        forkimpl::makePipe(pipeA);
        forkimpl::makePipe(pipeB);
    } catch (...) {
        closeAll();
        throw;
    }
    childPid = ::fork();
    if (childPid < 0) {
        closeAll();
        throw util::BaseException("fork failed");
    }
    if (childPid == 0) {
        writePipe = &pipeA;
        readPipe = &pipeB;
        parentPid = -1;
        if (daemonize) {
            forkimpl::signalledWritePipe.store(writePipe);
            forkimpl::signalledFork.store(this);
            ::setsid();
            struct sigaction action {};
            action.sa_sigaction = forkimpl::onSigterm;
            action.sa_flags = SA_SIGINFO;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            for (int ignored : {SIGHUP, SIGUSR1, SIGPIPE, SIGXFSZ}) {
                ::signal(ignored, SIG_IGN);
            }
        }
    } else {
        writePipe = &pipeB;
        readPipe = &pipeA;
        parentPid = ::getpid();
    }
    forkimpl::closeDescriptor(writePipe->read);
    forkimpl::closeDescriptor(readPipe->write);
}

ForkImpl::~ForkImpl()
{
    const ForkImpl* self = this;
    if (forkimpl::signalledFork.compare_exchange_strong(self, nullptr)) {
        forkimpl::signalledWritePipe.store(nullptr);
    }
    forkimpl::closeDescriptor(pipeA.read);
    forkimpl::closeDescriptor(pipeA.write);
    forkimpl::closeDescriptor(pipeB.read);
    forkimpl::closeDescriptor(pipeB.write);
}

bool ForkImpl::isParent() const
{
    return childPid > 0 && parentPid == ::getpid();
}

int ForkImpl::waitForChildExit(std::int64_t timeoutMs)
{
    if (!isParent()) {
        return 2;
    }
    const std::int64_t deadline =
        readSteadyClock(m_clock) + timeoutMs * forkimpl::NANOS_PER_MILLI;
    for (;;) {
        int status = 0;
        const pid_t result = ::waitpid(childPid, &status, WNOHANG);
        if (result == childPid) {
            return 0;
        }
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == ECHILD ? 0 : 2;
        }
        if (readSteadyClock(m_clock) >= deadline) {
            return 1;
        }
        forkimpl::sleepMillis(20);
    }
}

void ForkImpl::signal()
{
    const bool blocked = zq_signal_blockSigpipe();
    if (writePipe != nullptr && writePipe->write >= 0) {
        const unsigned char byte = forkimpl::SIGNAL_BYTE;
        [[maybe_unused]] const ssize_t written = ::write(writePipe->write, &byte, 1);
    }
    if (blocked) {
        zq_signal_unblockSigpipe(true);
    }
}

int ForkImpl::waitForSignal(std::int64_t timeoutMs)
{
    const int result = waitOnPipe(timeoutMs);
    return result > 0 ? 0 : (result == 0 ? 1 : 2);
}

int ForkImpl::waitForSignal()
{
    int result;
    do {
        result = waitForSignal(forkimpl::FOREVER_SLICE_MS);
    } while (result == 1);
    return result;
}

int ForkImpl::waitOnPipe(std::int64_t timeoutMs)
{
    if (readPipe == nullptr || readPipe->read < 0) {
        return -1;
    }
    pollfd fd{readPipe->read, POLLIN | POLLPRI | POLLHUP | POLLRDHUP, 0};
    const std::int64_t cappedMs = timeoutMs > INT_MAX ? INT_MAX : timeoutMs;
    const std::int64_t deadline =
        readSteadyClock(m_clock) + cappedMs * forkimpl::NANOS_PER_MILLI;
    int result;
    int waitMs = timeoutMs < 0 ? -1 : static_cast<int>(cappedMs);
    for (;;) {
        fd.revents = 0;
        result = ::poll(&fd, 1, waitMs);
        if (result >= 0 || errno != EINTR) {
            break;
        }
        if (timeoutMs > 0) {
            const std::int64_t left = deadline - readSteadyClock(m_clock);
            waitMs = left < forkimpl::NANOS_PER_MILLI
                         ? 0
                         : static_cast<int>(left / forkimpl::NANOS_PER_MILLI);
        }
    }
    if (result <= 0) {
        return result;
    }
    if ((fd.revents & POLLIN) == 0) {
        return -1;
    }
    unsigned char byte = 0;
    ssize_t got;
    do {
        got = ::read(readPipe->read, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? 1 : -1;
}

} // namespace agent::multiprocess
