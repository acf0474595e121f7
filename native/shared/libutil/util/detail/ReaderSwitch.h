#pragma once

#include <util/SpinLock.h>

#include <cstdint>

namespace util::detail {

/// Counts the members of a group that share one lock: the first to enter takes
/// the bound lock for the whole group, the last to leave releases it.
class ReaderSwitch {
public:
    ReaderSwitch() noexcept = default;
    ReaderSwitch(const ReaderSwitch&) = delete;
    ReaderSwitch& operator=(const ReaderSwitch&) = delete;

    void enter(SpinLock& bound)
    {
        m_guard.lock();
        if (m_count++ == 0) {
            bound.lock();
        }
        m_guard.unlock();
    }

    void leave(SpinLock& bound)
    {
        m_guard.lock();
        if (--m_count == 0) {
            bound.unlock();
        }
        m_guard.unlock();
    }

private:
    SpinLock m_guard;
    std::int32_t m_count = 0;
};

} // namespace util::detail
