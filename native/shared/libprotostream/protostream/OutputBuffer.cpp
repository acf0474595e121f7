#include <protostream/OutputBuffer.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace protostream {

namespace {

std::uint8_t* allocateBlock(std::size_t capacity)
{
    // malloc(0) may give null; a zero-capacity buffer simply has no block yet.
    if (capacity == 0) {
        return nullptr;
    }
    auto* block = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

OutputBuffer::OutputBuffer(std::size_t initialCapacity)
    : m_data(allocateBlock(initialCapacity)), m_capacity(initialCapacity)
{
    m_startStack.reserve(20);
}

OutputBuffer::~OutputBuffer()
{
    std::free(m_data);
}

void OutputBuffer::grow(std::size_t n)
{
    if (n > SIZE_MAX - m_size) {
        throw std::bad_alloc();
    }
    const std::size_t needed = m_size + n;
    const std::size_t doubled = m_capacity > SIZE_MAX / 2 ? SIZE_MAX : 2 * m_capacity;
    const std::size_t capacity = std::max(doubled, needed);
    auto* block = static_cast<std::uint8_t*>(std::realloc(m_data, capacity));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    m_data = block;
    m_capacity = capacity;
}

void OutputBuffer::reset(std::uint64_t capacity)
{
    if (capacity != NO_LIMIT && m_nominalCapacity < m_capacity) {
        std::uint8_t* block = allocateBlock(static_cast<std::size_t>(capacity));
        std::free(m_data);
        m_data = block;
        m_capacity = static_cast<std::size_t>(capacity);
        m_nominalCapacity = static_cast<std::size_t>(capacity);
    }
    m_size = 0;
    m_currentLength = 0;
    m_stringObserver = nullptr;
}

void OutputBuffer::copyReversedTo(void* destination, std::uint64_t capacity)
{
    copyReversed(static_cast<std::uint8_t*>(destination), m_data, m_size);
    reset(capacity);
}

} // namespace protostream
