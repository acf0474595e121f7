#pragma once

// A process-wide hook that a layer above the agent core installs at start-up and the agent core
// reads: each reader gets a copy taken under the lock, so a later installation never changes
// what a running caller holds.

#include <mutex>
#include <utility>

namespace agent::detail {

template <class T>
class InstalledHook {
public:
    void set(T value)
    {
        const std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }
    T get() const
    {
        const std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

} // namespace agent::detail
