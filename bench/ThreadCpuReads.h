#pragma once

// Counts the calling thread's thread CPU-time reads, and on request answers them without the
// system call, for the benchmarks whose code asks for the thread's CPU time: this program's
// own clock_gettime comes before the C library's for everything linked into it, and hands
// every call on except a stubbed CPU-time read. Include it in one source of a program only.
// A CPU-time read is a system call here (0.3 to 1 us on a busy virtual machine): a figure
// with reads counted tells what the path costs; the stubbed variant what the rest costs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>

#include <dlfcn.h>

namespace benchsupport {

/// The calling thread's CPU-time reads so far.
inline thread_local std::int64_t t_threadCpuReads = 0;
/// When set, the calling thread's CPU-time reads answer without the system call: a clock
/// that advances 1 us a read.
inline thread_local bool t_stubThreadCpuTime = false;
inline thread_local std::int64_t t_stubbedCpuNanos = 0;

/// Counts the reads of the benchmark's thread while it lives; with `stub`, answers them
/// without the system call meanwhile. `perIteration` gives the counter of the reads.
class ThreadCpuReads {
public:
    explicit ThreadCpuReads(bool stub) noexcept
    {
        if (stub) {
            // The stubbed clock goes on from the real one: no node's CPU time runs backwards.
            timespec now{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            t_stubbedCpuNanos = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        }
        m_before = t_threadCpuReads;
        t_stubThreadCpuTime = stub;
    }
    ~ThreadCpuReads() { t_stubThreadCpuTime = false; }
    ThreadCpuReads(const ThreadCpuReads&) = delete;
    ThreadCpuReads& operator=(const ThreadCpuReads&) = delete;

    benchmark::Counter perIteration(const benchmark::State& state) const
    {
        return benchmark::Counter(static_cast<double>(t_threadCpuReads - m_before) /
                                  static_cast<double>(state.iterations()));
    }

private:
    std::int64_t m_before = 0;
};

} // namespace benchsupport

extern "C" int clock_gettime(clockid_t id, timespec* now) noexcept
{
    using Real = int (*)(clockid_t, timespec*);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "clock_gettime"));
    if (id == CLOCK_THREAD_CPUTIME_ID) {
        ++benchsupport::t_threadCpuReads;
        if (benchsupport::t_stubThreadCpuTime) {
            benchsupport::t_stubbedCpuNanos += 1000;
            now->tv_sec = static_cast<time_t>(benchsupport::t_stubbedCpuNanos / 1'000'000'000);
            now->tv_nsec = static_cast<long>(benchsupport::t_stubbedCpuNanos % 1'000'000'000);
            return 0;
        }
    }
    return real(id, now);
}
