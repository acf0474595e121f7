#pragma once

#include <osapi/IThreadClock.h>

#include <ctime>
#include <memory>

namespace osapi {

/// The POSIX CPU clock of the thread that created the object.
class ThreadClockPThreads final : public IThreadClock {
public:
    ThreadClockPThreads() noexcept;

    void detach() override {}
    void update() override {}
    bool cpuTime(std::int64_t& nanos) const override;

private:
    clockid_t m_clockId{};
    bool m_valid = false;
};

/// A CPU clock for the calling thread.
std::unique_ptr<ThreadClockPThreads> createThreadClock();

} // namespace osapi
