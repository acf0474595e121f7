#include <util/thread/AgentThreadScheduling.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace util::thread {

namespace {

std::atomic<std::int32_t> g_niceIncrement{AgentThreadScheduling{}.niceIncrement};
std::atomic<std::int32_t> g_sliceMicros{AgentThreadScheduling{}.sliceMicros};

// The values an agent thread counted from; unset in the application's threads.
thread_local bool t_isAgentThread = false;
thread_local SchedulingBase t_base;

constexpr int kMaxNice = 19;
// The fair scheduler's bounds of a requested slice.
constexpr std::uint64_t kMinSliceNanos = 100'000;
constexpr std::uint64_t kMaxSliceNanos = 100'000'000;

// The kernel's sched_attr (its first version); glibc has no wrapper for these calls here.
struct SchedAttr {
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);

pid_t ownThreadId() noexcept
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool readAttr(SchedAttr& attr) noexcept
{
    attr = {};
    return ::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
}

int currentNice() noexcept
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(ownThreadId()));
    return errno == 0 ? nice : 0;
}

bool fairPolicy(std::uint32_t policy) noexcept
{
    return policy == SCHED_OTHER || policy == SCHED_BATCH;
}

} // namespace

void setAgentThreadScheduling(AgentThreadScheduling scheduling) noexcept
{
    g_niceIncrement.store(std::clamp(scheduling.niceIncrement, 0, 2 * kMaxNice));
    g_sliceMicros.store(scheduling.sliceMicros);
}

AgentThreadScheduling getAgentThreadScheduling() noexcept
{
    return {g_niceIncrement.load(), g_sliceMicros.load()};
}

SchedulingBase currentSchedulingBase() noexcept
{
    if (t_isAgentThread) {
        return t_base;
    }
    SchedulingBase base;
    base.nice = currentNice();
    SchedAttr attr;
    // Only a kernel with per-thread slices reports one for a fair-class thread.
    if (readAttr(attr) && fairPolicy(attr.policy)) {
        base.sliceNanos = attr.runtime;
    }
    return base;
}

bool applyAgentThreadScheduling(const SchedulingBase& base,
                                const AgentThreadScheduling& scheduling) noexcept
{
    t_isAgentThread = true;
    t_base = base;
    bool applied = true;
    const int nice = std::min(kMaxNice, base.nice + std::max(0, scheduling.niceIncrement));
    // Only ever raised: lowering needs a privilege a worker that switched user lacks.
    if (nice > currentNice() &&
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(ownThreadId()), nice) != 0) {
        applied = false;
    }
    if (scheduling.sliceMicros < 0) {
        return applied;
    }
    const std::uint64_t slice = scheduling.sliceMicros > 0
                                    ? static_cast<std::uint64_t>(scheduling.sliceMicros) * 1000
                                    : 2 * base.sliceNanos;
    if (slice == 0) {
        return applied; // twice a slice the starting thread did not report
    }
    SchedAttr attr;
    if (!readAttr(attr)) {
        return false;
    }
    if (!fairPolicy(attr.policy) || attr.runtime == 0) {
        return applied; // a real-time or idle thread, or a kernel without per-thread slices
    }
    SchedAttr wanted{};
    wanted.size = sizeof wanted;
    wanted.policy = attr.policy;
    // The call sets the nice value too: the one the thread has now.
    wanted.nice = currentNice();
    wanted.runtime = std::clamp(slice, kMinSliceNanos, kMaxSliceNanos);
    if (::syscall(SYS_sched_setattr, 0, &wanted, 0) != 0) {
        applied = false;
    }
    return applied;
}

} // namespace util::thread
