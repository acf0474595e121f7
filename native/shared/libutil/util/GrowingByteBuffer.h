#pragma once

#include <cstddef>

namespace util {

/// A malloc-backed byte array with a write position and a limit: bytes are written at the
/// position (which moves the limit along), flip() turns them into the readable range between
/// position and limit. Growth is exact, to the size asked for: a caller that appends many
/// small pieces should reserve first. Writers that produce bytes in place call
/// ensureRemaining, write at data() + position() and then advance.
class GrowingByteBuffer {
public:
    /// Allocates nothing for a capacity of 0.
    explicit GrowingByteBuffer(std::size_t initialCapacity = 0);
    virtual ~GrowingByteBuffer();

    GrowingByteBuffer(const GrowingByteBuffer&) = delete;
    GrowingByteBuffer& operator=(const GrowingByteBuffer&) = delete;
    GrowingByteBuffer(GrowingByteBuffer&& other) noexcept;
    GrowingByteBuffer& operator=(GrowingByteBuffer&& other) noexcept;

    /// Reallocates to exactly `capacity` bytes when the buffer is smaller. When that fails the
    /// content is freed, capacity and limit become 0 (the caller must clear() before reuse)
    /// and std::bad_alloc is thrown.
    void ensureCapacity(std::size_t capacity);

    /// ensureCapacity(position + count); std::bad_alloc when the sum overflows.
    void ensureRemaining(std::size_t count);

    /// Moves the position on by count bytes, and the limit with it when it passes the limit.
    /// The bytes must lie within the capacity (ensureRemaining first); advancing past the
    /// capacity throws util::IllegalArgumentException and changes nothing.
    void advance(std::size_t count)
    {
        if (m_position > m_capacity || count > m_capacity - m_position) [[unlikely]] {
            throwAdvancePastCapacity();
        }
        m_position += count;
        if (m_position > m_limit) {
            m_limit = m_position;
        }
    }

    /// Copies the bytes in at the position and advances; returns where they were written.
    unsigned char* put(const void* bytes, std::size_t length);

    /// The written bytes become the readable range: limit = position, position = 0.
    void flip() noexcept
    {
        m_limit = m_position;
        m_position = 0;
    }

    /// Empty again; the allocation stays.
    void clear() noexcept
    {
        m_position = 0;
        m_limit = 0;
    }

    /// Empty again, and an allocation above keepCapacity is given back: a buffer that once held
    /// a large piece does not keep its memory. When even the smaller allocation fails the
    /// buffer holds nothing (capacity 0).
    void release(std::size_t keepCapacity) noexcept;

    std::size_t remaining() const noexcept { return m_limit - m_position; }

    unsigned char* data() noexcept { return m_data; }
    const unsigned char* data() const noexcept { return m_data; }
    std::size_t capacity() const noexcept { return m_capacity; }
    std::size_t limit() const noexcept { return m_limit; }
    std::size_t position() const noexcept { return m_position; }

private:
    [[noreturn]] static void throwAdvancePastCapacity();

    unsigned char* m_data = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_limit = 0;
    std::size_t m_position = 0;
};

} // namespace util
