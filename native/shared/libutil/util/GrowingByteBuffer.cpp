#include <util/GrowingByteBuffer.h>

#include <util/IllegalArgumentException.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace util {

GrowingByteBuffer::GrowingByteBuffer(std::size_t initialCapacity)
{
    ensureCapacity(initialCapacity);
}

GrowingByteBuffer::~GrowingByteBuffer()
{
    std::free(m_data);
}

GrowingByteBuffer::GrowingByteBuffer(GrowingByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_capacity(std::exchange(other.m_capacity, 0)),
      m_limit(std::exchange(other.m_limit, 0)), m_position(std::exchange(other.m_position, 0))
{
}

GrowingByteBuffer& GrowingByteBuffer::operator=(GrowingByteBuffer&& other) noexcept
{
    if (this != &other) {
        std::free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_limit = std::exchange(other.m_limit, 0);
        m_position = std::exchange(other.m_position, 0);
    }
    return *this;
}

void GrowingByteBuffer::ensureCapacity(std::size_t capacity)
{
    if (m_capacity >= capacity) {
        return;
    }
    void* grown = std::realloc(m_data, capacity);
    if (grown == nullptr) {
        std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
        m_limit = 0;
        throw std::bad_alloc();
    }
    m_data = static_cast<unsigned char*>(grown);
    m_capacity = capacity;
}

void GrowingByteBuffer::release(std::size_t keepCapacity) noexcept
{
    clear();
    if (m_capacity <= keepCapacity) {
        return;
    }
    // A fresh allocation rather than a shrinking realloc, which may keep the large block.
    std::free(m_data);
    m_data = keepCapacity == 0 ? nullptr : static_cast<unsigned char*>(std::malloc(keepCapacity));
    m_capacity = m_data == nullptr ? 0 : keepCapacity;
}

void GrowingByteBuffer::ensureRemaining(std::size_t count)
{
    std::size_t needed = 0;
    if (__builtin_add_overflow(m_position, count, &needed)) {
        throw std::bad_alloc();
    }
    ensureCapacity(needed);
}

unsigned char* GrowingByteBuffer::put(const void* bytes, std::size_t length)
{
    ensureRemaining(length);
    if (length == 0) {
        return m_data == nullptr ? nullptr : m_data + m_position;
    }
    unsigned char* target = m_data + m_position;
    std::memcpy(target, bytes, length);
    advance(length);
    return target;
}

void GrowingByteBuffer::throwAdvancePastCapacity()
{
    UTIL_THROW(IllegalArgumentException("count <= capacity - position"));
}

} // namespace util
