#pragma once

#include <osapi/ICurrentThreadCpuTime.h>

#include <cstdint>

namespace util {
class Log;
} // namespace util

namespace osapi {

/// How the CPU time of a thread is read. Only posix, proc and notSupported occur here; the
/// others name methods of other platforms.
enum class CpuTimeType : std::int32_t {
    jvmti = 0,
    posix = 1, // clock_gettime(CLOCK_THREAD_CPUTIME_ID)
    proc = 2,  // utime + stime of <proc>/self/task/<tid>/stat
    hrv = 3,
    os = 4,
    notSupported = 5 // readings are -1
};

/// "jvmti", "posix", "proc", "hrv", "os", "not supported"; "unknown" for other values.
const char* cpuTimeTypeName(CpuTimeType type) noexcept;

/// Chooses once, at construction, how to read the calling thread's CPU time on this machine
/// (the POSIX thread clock, else the thread's /proc stat file, else nothing) and measures
/// what a reading costs. Read-only afterwards: any thread reads without locking.
class CurrentThreadCpuTime final : public ICurrentThreadCpuTime {
public:
    /// The methods construction may choose from; tests narrow them.
    struct Sources {
        bool posix = true;
        /// The /proc root with its trailing '/'; null rules the /proc method out. Not copied:
        /// it must outlive the object.
        const char* procRoot = "/proc/";
    };

    explicit CurrentThreadCpuTime(util::Log* log) : CurrentThreadCpuTime(log, Sources{}) {}
    CurrentThreadCpuTime(util::Log* log, Sources sources);

    std::int64_t currentThreadCpuTime() const override;
    std::int64_t callOverhead() const override { return m_overhead; }
    CpuTimeType getType() const noexcept { return m_type; }

    /// The POSIX thread CPU clock; -1 (logged at fine) when it fails.
    static std::int64_t posixThreadCpuTime(util::Log* log) noexcept;
    /// utime + stime of <procRoot>self/task/<tid>/stat in nanoseconds; -1 when it can't be
    /// read. Allocates nothing: the path and the text live on the stack.
    static std::int64_t procThreadCpuTime(const char* procRoot) noexcept;

    static constexpr std::int64_t MINIMUM_OVERHEAD = 5000;

private:
    bool posixSanityCheck() const noexcept;

    util::Log* m_log;
    std::int64_t m_overhead = -1;
    CpuTimeType m_type = CpuTimeType::notSupported;
    bool m_initialized = false;
    const char* m_procRoot;
};

} // namespace osapi
