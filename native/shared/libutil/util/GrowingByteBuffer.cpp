#include <util/GrowingByteBuffer.h>

#include <util/IllegalArgumentException.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace util {

namespace {

// Blocks from this size on are pages mapped for the buffer alone: giving one back returns its
// memory to the system at once, whatever malloc would keep of it in the arena of the thread
// that frees it (the agent's sending threads pack their large batches here).
constexpr std::size_t MAPPED_BLOCK_BYTES = 128 * 1024;

bool isMapped(std::size_t capacity) noexcept
{
    return capacity >= MAPPED_BLOCK_BYTES;
}

std::size_t mappedLength(std::size_t capacity) noexcept
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (capacity + page - 1) / page * page;
}

unsigned char* mapBlock(std::size_t capacity) noexcept
{
    if (capacity > SIZE_MAX - MAPPED_BLOCK_BYTES) {
        return nullptr;
    }
    void* block = ::mmap(nullptr, mappedLength(capacity), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
}

/// A block of the capacity (more than 0); null when there is no memory.
unsigned char* allocateBlock(std::size_t capacity) noexcept
{
    return isMapped(capacity) ? mapBlock(capacity)
                              : static_cast<unsigned char*>(std::malloc(capacity));
}

void freeBlock(unsigned char* data, std::size_t capacity) noexcept
{
    if (data == nullptr) {
        return;
    }
    if (isMapped(capacity)) {
        ::munmap(data, mappedLength(capacity));
    } else {
        std::free(data);
    }
}

/// The block grown to the larger capacity with its content; null (the old block untouched)
/// when there is no memory.
unsigned char* growBlock(unsigned char* data, std::size_t capacity, std::size_t grown) noexcept
{
    if (!isMapped(grown)) {
        return static_cast<unsigned char*>(std::realloc(data, grown));
    }
    if (data != nullptr && isMapped(capacity)) {
        if (grown > SIZE_MAX - MAPPED_BLOCK_BYTES) {
            return nullptr;
        }
        void* moved = ::mremap(data, mappedLength(capacity), mappedLength(grown), MREMAP_MAYMOVE);
        return moved == MAP_FAILED ? nullptr : static_cast<unsigned char*>(moved);
    }
    unsigned char* block = mapBlock(grown);
    if (block != nullptr && data != nullptr) {
        std::memcpy(block, data, capacity);
        std::free(data);
    }
    return block;
}

} // namespace

GrowingByteBuffer::GrowingByteBuffer(std::size_t initialCapacity)
{
    ensureCapacity(initialCapacity);
}

GrowingByteBuffer::~GrowingByteBuffer()
{
    freeBlock(m_data, m_capacity);
}

GrowingByteBuffer::GrowingByteBuffer(GrowingByteBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_capacity(std::exchange(other.m_capacity, 0)),
      m_limit(std::exchange(other.m_limit, 0)), m_position(std::exchange(other.m_position, 0))
{
}

GrowingByteBuffer& GrowingByteBuffer::operator=(GrowingByteBuffer&& other) noexcept
{
    if (this != &other) {
        freeBlock(m_data, m_capacity);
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
    unsigned char* grown = growBlock(m_data, m_capacity, capacity);
    if (grown == nullptr) {
        freeBlock(m_data, m_capacity);
        m_data = nullptr;
        m_capacity = 0;
        m_limit = 0;
        throw std::bad_alloc();
    }
    m_data = grown;
    m_capacity = capacity;
}

void GrowingByteBuffer::release(std::size_t keepCapacity) noexcept
{
    clear();
    if (m_capacity <= keepCapacity) {
        return;
    }
    // A fresh allocation rather than a shrinking realloc, which may keep the large block.
    freeBlock(m_data, m_capacity);
    m_data = keepCapacity == 0 ? nullptr : allocateBlock(keepCapacity);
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
