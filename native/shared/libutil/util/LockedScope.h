#pragma once

#include <util/Lock.h>

#include <concepts>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace util {

/// Access to a value guarded by a util::Lock: the lock is held from
/// construction to destruction (or reset()), and the value is reachable only
/// through the scope. A scope made on an absent value holds no lock, and any
/// dereference of it throws std::runtime_error.
template <typename T>
class LockedScope {
public:
    LockedScope() noexcept = default;

    /// Locks `lock` (shared when `shared` is set) and gives access to `value`.
    /// With a null lock or value nothing is locked and the scope is empty.
    LockedScope(Lock* lock, T* value, bool shared = false) : m_shared(shared)
    {
        if (lock != nullptr && value != nullptr) {
            acquire(*lock);
            m_lock = lock;
            m_value = value;
        }
    }

    LockedScope(Lock& lock, T& value, bool shared = false) : LockedScope(&lock, &value, shared) {}

    /// For a record that is itself the lock guarding its own fields (a
    /// record deriving from a lock such as util::MutexWithPool). The lock is
    /// taken also for a const record: locking does not change the record's values.
    explicit LockedScope(
        T* record, bool shared = false) requires std::derived_from<std::remove_const_t<T>, Lock>
        : LockedScope(const_cast<std::remove_const_t<T>*>(record), record, shared)
    {
    }

    LockedScope(LockedScope&& other) noexcept
        : m_lock(std::exchange(other.m_lock, nullptr)),
          m_value(std::exchange(other.m_value, nullptr)), m_shared(other.m_shared)
    {
    }

    LockedScope& operator=(LockedScope&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_lock = std::exchange(other.m_lock, nullptr);
            m_value = std::exchange(other.m_value, nullptr);
            m_shared = other.m_shared;
        }
        return *this;
    }

    LockedScope(const LockedScope&) = delete;
    LockedScope& operator=(const LockedScope&) = delete;

    ~LockedScope() { reset(); }

    /// Releases the lock early; the scope is empty afterwards.
    void reset() noexcept
    {
        if (m_lock != nullptr) {
            if (m_shared) {
                m_lock->unlockRead();
            } else {
                m_lock->unlock();
            }
        }
        m_lock = nullptr;
        m_value = nullptr;
    }

    explicit operator bool() const noexcept { return m_value != nullptr; }

    T& operator*() const { return *checked(); }
    T* operator->() const { return checked(); }
    T* get() const { return checked(); }

private:
    void acquire(Lock& lock)
    {
        if (m_shared) {
            lock.lockRead();
        } else {
            lock.lock();
        }
    }

    T* checked() const
    {
        if (m_value == nullptr) {
            throw std::runtime_error("LockedScope: attempted dereferencing of nullptr (LockedScope "
                                     "has been moved or reset())");
        }
        return m_value;
    }

    Lock* m_lock = nullptr;
    T* m_value = nullptr;
    bool m_shared = false;
};

} // namespace util
