#pragma once

#include <util/Lock.h>
#include <util/SpinLock.h>
#include <util/detail/ReaderSwitch.h>

namespace util {

/// Whom a TypedReadWriteLock lets in first when readers and writers compete.
enum class ReadWritePriority {
    /// Readers share the lock while any reader is inside; a steady stream of
    /// readers can keep a writer out.
    READERS_FIRST = 0,
    /// A waiting writer closes the gate to new readers.
    WRITERS_FIRST = 1,
};

/// A reader/writer lock composed of spin locks. Never fails; not recursive,
/// no owner, and a reader must not upgrade.
template <ReadWritePriority Priority>
class TypedReadWriteLock;

template <>
class TypedReadWriteLock<ReadWritePriority::READERS_FIRST> final : public Lock {
public:
    TypedReadWriteLock() noexcept = default;
    ~TypedReadWriteLock() override = default;

    TypedReadWriteLock(const TypedReadWriteLock&) = delete;
    TypedReadWriteLock& operator=(const TypedReadWriteLock&) = delete;

    void lock() override { m_write.lock(); }
    void unlock() override { m_write.unlock(); }
    void lockRead() override { m_readers.enter(m_write); }
    void unlockRead() override { m_readers.leave(m_write); }

private:
    SpinLock m_write;
    detail::ReaderSwitch m_readers;
};

template <>
class TypedReadWriteLock<ReadWritePriority::WRITERS_FIRST> final : public Lock {
public:
    TypedReadWriteLock() noexcept = default;
    ~TypedReadWriteLock() override = default;

    TypedReadWriteLock(const TypedReadWriteLock&) = delete;
    TypedReadWriteLock& operator=(const TypedReadWriteLock&) = delete;

    void lock() override
    {
        m_writers.enter(m_readerGate); // the first waiting writer closes the gate
        m_write.lock();
    }

    void unlock() override
    {
        m_write.unlock();
        m_writers.leave(m_readerGate); // the last writer opens it again
    }

    void lockRead() override
    {
        m_readerGate.lock();
        m_readers.enter(m_write);
        m_readerGate.unlock();
    }

    void unlockRead() override { m_readers.leave(m_write); }

private:
    SpinLock m_write;
    SpinLock m_readerGate;
    detail::ReaderSwitch m_readers;
    detail::ReaderSwitch m_writers;
};

} // namespace util
