/*
 * Reads the calling thread's CPU time in nanoseconds from one of two sources. The constructor
 * tries the POSIX thread clock first, then the thread's stat file under the given root, and
 * settles on the first that answers; currentThreadCpuTime() dispatches on that choice and returns
 * -1 when neither did. The choice has to come before the constructor times its sample readings,
 * because they go through the same dispatch.
 */
#include <osapi/CurrentThreadCpuTime.h>

#include <basics/thread/ThreadId.h>
#include <osapi/detail/RegularFile.h>
#include <util/Log.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace osapi {

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

std::int64_t steadyNanos() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * NANOS_PER_SECOND + now.tv_nsec;
}

} // namespace

const char* cpuTimeTypeName(CpuTimeType type) noexcept
{
    switch (type) {
    case CpuTimeType::jvmti:
        return "jvmti";
    case CpuTimeType::posix:
        return "posix";
    case CpuTimeType::proc:
        return "proc";
    case CpuTimeType::hrv:
        return "hrv";
    case CpuTimeType::os:
        return "os";
    case CpuTimeType::notSupported:
        return "not supported";
    }
    return "unknown";
}

CurrentThreadCpuTime::CurrentThreadCpuTime(util::Log* log, Sources sources)
    : m_log(log), m_procRoot(sources.procRoot)
{
    // The proc file is probed, by a trial reading, only if the POSIX clock is ruled out or fails
    // its check; m_type stays notSupported if both fail.
    if (sources.posix && posixSanityCheck()) {
        m_type = CpuTimeType::posix;
    } else if (m_procRoot != nullptr && procThreadCpuTime(m_procRoot) != -1) {
        m_type = CpuTimeType::proc;
    }
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                "CurrentThreadCpuTime uses CPU time type {}",
                                cpuTimeTypeName(m_type));
    }
    m_initialized = true;

    const std::int64_t begin = steadyNanos();
    for (int i = 0; i < 10; ++i) {
        (void)currentThreadCpuTime();
    }
    // Mean cost of the ten readings, raised to MINIMUM_OVERHEAD if lower: 20000 ns in total gives
    // 2000 and is reported as 5000, while 80000 ns gives 8000 and is kept.
    const std::int64_t average = (steadyNanos() - begin) / 10;
    m_overhead = std::max(average, MINIMUM_OVERHEAD);
}

std::int64_t CurrentThreadCpuTime::currentThreadCpuTime() const
{
    switch (m_type) {
    case CpuTimeType::posix:
        return posixThreadCpuTime(m_log);
    case CpuTimeType::proc:
        return procThreadCpuTime(m_procRoot);
    default:
        return -1;
    }
}

bool CurrentThreadCpuTime::posixSanityCheck() const noexcept
{
    // The threshold of 1 turns away both the -1 of a failed call and a clock that stands at 0.
    if (posixThreadCpuTime(m_log) < 1) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_FINE,
                             "getCurrentThreadPosixCpuTime() sanity check failed");
        return false;
    }
    const long threadCpuTime = ::sysconf(_SC_THREAD_CPUTIME);
    if (threadCpuTime <= 0) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_FINE,
                             "sysconf(_SC_THREAD_CPUTIME) returned %ld", threadCpuTime);
        return false;
    }
    timespec resolution{};
    if (::clock_getres(CLOCK_THREAD_CPUTIME_ID, &resolution) != 0) {
        util::Log::logPrintf(m_log, util::Log::LEVEL_FINE, "clock_getres() failed (errno=%d)",
                             errno);
        return false;
    }
    util::Log::logPrintf(m_log, util::Log::LEVEL_FINE, "time.tv_sec = %ld",
                         static_cast<long>(resolution.tv_sec));
    return resolution.tv_sec == 0;
}

std::int64_t CurrentThreadCpuTime::posixThreadCpuTime(util::Log* log) noexcept
{
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
        util::Log::logPrintf(log, util::Log::LEVEL_FINE, "clock_gettime() failed (errno=%d)",
                             errno);
        return -1;
    }
    return static_cast<std::int64_t>(now.tv_sec) * NANOS_PER_SECOND + now.tv_nsec;
}

std::int64_t CurrentThreadCpuTime::procThreadCpuTime(const char* procRoot) noexcept
{
    if (procRoot == nullptr) {
        return -1;
    }
    // A test root may be longer than "/proc/", so the path buffer is PATH_MAX, not 64 bytes.
    char path[PATH_MAX];
    const int length = std::snprintf(path, sizeof path, "%sself/task/%" PRId64 "/stat", procRoot,
                                     basics::thread::gettid());
    // snprintf returns the length it wanted to write, so a value at or above the buffer size means
    // a truncated path, which must not be opened.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return -1;
    }
    char text[2048];
    // One byte is held back for the terminator written below, which strrchr and sscanf need.
    const ssize_t got = detail::readSmallFile(path, text, sizeof text - 1);
    if (got <= 0) {
        return -1;
    }
    text[got] = '\0';

    // The command name may hold ')' and blanks: the fields start after the last ')'.
    const char* rest = std::strrchr(text, ')');
    if (rest == nullptr) {
        return -1;
    }
    ++rest;
    while (*rest == ' ' || *rest == '\t' || *rest == '\n') {
        ++rest;
    }
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned long flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
    unsigned long long utime = 0, stime = 0;
    // The text now starts at field 3 of the stat line, so utime and stime, fields 14 and 15, are
    // the 12th and 13th conversions; the ones before them are read only to get there.
    if (std::sscanf(rest, "%c %d %d %d %d %d %lu %lu %lu %lu %lu %llu %llu", &state, &ppid, &pgrp,
                    &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime,
                    &stime) < 13) {
        return -1;
    }
    const long hertz = ::sysconf(_SC_CLK_TCK);
    if (hertz <= 0) {
        return -1;
    }
    // Whole seconds and the remainder are scaled apart, since ticks * NANOS_PER_SECOND would wrap
    // in 64 bits from about 18 billion ticks on. At 100 ticks per second, 12345 ticks give 123 s
    // plus 45 * 10^9 / 100 ns, or 123450000000 ns.
    const unsigned long long ticks = utime + stime;
    const auto h = static_cast<unsigned long long>(hertz);
    return static_cast<std::int64_t>((ticks / h) * NANOS_PER_SECOND +
                                     ((ticks % h) * NANOS_PER_SECOND) / h);
}

} // namespace osapi
