#pragma once
// A crowded machine in a test: the calling thread, and the threads it starts from then on, run
// on one CPU only (the first it may use), so that one of them is often preempted in the middle
// of whatever it does. The thread's CPUs are given back when the object goes, also when an
// assertion leaves the test early.
//
//   const testsupport::OneCpu crowded;
//   ASSERT_TRUE(crowded.pinned());

#include <sched.h>

namespace testsupport {

class OneCpu {
public:
    OneCpu() noexcept
    {
        if (::sched_getaffinity(0, sizeof m_allowed, &m_allowed) != 0) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &m_allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        m_pinned = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu()
    {
        if (m_pinned) {
            (void)::sched_setaffinity(0, sizeof m_allowed, &m_allowed);
        }
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

    bool pinned() const noexcept { return m_pinned; }

private:
    cpu_set_t m_allowed{};
    bool m_pinned = false;
};

} // namespace testsupport
