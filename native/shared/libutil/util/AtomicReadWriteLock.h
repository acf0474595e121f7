#pragma once

#include <util/Lock.h>

#include <cstdint>

namespace util {

/// A reader/writer spin lock on one 32-bit word: bit 0 is the writer bit, the
/// upper bits count the readers inside in steps of 2. A writer announces itself
/// by setting the bit, which turns new readers away, and then waits for the
/// readers already inside, so writers are not starved. Not recursive, no
/// owner; a reader must not upgrade.
///
/// The static word operations serve bare words embedded in other records,
/// also in memory shared between processes; a zero word is free.
class AtomicReadWriteLock final : public Lock {
public:
    AtomicReadWriteLock() noexcept = default;
    ~AtomicReadWriteLock() override = default;

    AtomicReadWriteLock(const AtomicReadWriteLock&) = delete;
    AtomicReadWriteLock& operator=(const AtomicReadWriteLock&) = delete;

    void lock() override { lockWord(m_word); }
    void lockRead() override { lockReadWord(m_word); }
    void unlock() override { unlockWord(m_word); }
    void unlockRead() override { unlockReadWord(m_word); }

    static void lockWord(std::int32_t& word) noexcept;
    static void unlockWord(std::int32_t& word) noexcept;
    static void lockReadWord(std::int32_t& word) noexcept;
    static void unlockReadWord(std::int32_t& word) noexcept;

    static constexpr std::int32_t WRITER_BIT = 1;
    static constexpr std::int32_t READER_UNIT = 2;

private:
    std::int32_t m_word = 0;
};

} // namespace util
