#pragma once

#include <osapi/Bytes.h>
#include <osapi/InfoBase.h>

#include <cstdint>
#include <string>

namespace osapi {

/// The one object through which the agent asks the operating system about the process, the
/// machine and the container. Every query is const, resets its out-parameters first and
/// reports failure as a util::Result: a failed system call with its errno (system category)
/// and a message naming the operation, a parse failure with code 0, an answer that can't
/// exist here with the "osapi" category. Ordinary failures never throw. Copies share the log,
/// the debug bits and the profiler.
///
/// The process and thread CPU times (processTimeStartup, threadCpuTimes) come from InfoBase,
/// where the utility library's self-monitoring reaches them.
class Info : public InfoBase {
public:
    /// A container state is an InfoBase whose dynamic type is the cgroup mount table.
    using ContainerState = InfoBase;

    Info() = default;
    Info(util::Log* log, util::RuntimeIntegerProperty osApiBits) noexcept
        : InfoBase(log, std::move(osApiBits))
    {
    }
    explicit Info(const InfoBase& base) : InfoBase(base) {}
    Info(const Info&) = default;
    Info& operator=(const Info&) = default;
    ~Info() override;

    /// getpid; always succeeds.
    virtual util::Result processId(std::int32_t& out) const;

    /// Resident set size (<proc>/self/statm, or <proc>/<pid>/statm), in bytes.
    virtual util::Result processMemoryWorkingSetSize(Bytes& out) const;
    virtual util::Result processMemoryWorkingSetSize(std::int32_t pid, Bytes& out) const;

    /// Field majflt of <proc>/<pid>/stat; pid 0 is the calling process ("self").
    virtual util::Result processMajorPageFaults(std::int32_t pid, std::uint64_t& out) const;
    virtual util::Result processMajorPageFaults(std::uint64_t& out) const;

    /// Entries of <proc>/<pid>/fd (the calling process counts the descriptor that reads it).
    virtual util::Result processOpenHandlesCount(std::int32_t pid, std::uint64_t& out) const;
    virtual util::Result processOpenHandlesCount(std::uint64_t& out) const;

    /// The effective user's name, or the user id as decimal text when it has none; always
    /// succeeds.
    virtual util::Result processUserName(std::string& out) const;
};

} // namespace osapi
