#pragma once

// The byte-limited allocator from which every buffer of a protocol message comes: unpacked
// protobuf-c records with their strings and arrays as well as serialised message bytes. Each
// block carries a 16-byte header naming its allocator, so a block can be freed, and its
// allocator found, from its address alone. The limit counts the headers too; a request that
// would pass it is refused (null), never grown into. Any thread may allocate and free: the
// bytes are reserved with one atomic compare-and-swap before malloc, so no lock is held
// around malloc and the limit holds at every moment.

#include <agent/communication/OutOfMessageBuffersException.h>

#include <protobuf-c/protobuf-c.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace agent::communication {

class MessageAllocator {
public:
    class MessageAllocatorImpl;
    class AutoPointer;

    /// Bytes of the header in front of every block.
    static constexpr std::size_t HEADER_SIZE = 16;
    /// The mapped runs of allocShortLived: their size (and alignment), and the largest block
    /// (header included) taken from one.
    static constexpr std::size_t RUN_SIZE = 64 * 1024;
    static constexpr std::size_t MAX_SHORT_LIVED_BLOCK = 16 * 1024;

    /// An allocator that hands out at most maxSize bytes at a time, headers included.
    explicit MessageAllocator(std::uint64_t maxSize);
    /// Every block must have been returned before.
    ~MessageAllocator();

    MessageAllocator(const MessageAllocator&) = delete;
    MessageAllocator& operator=(const MessageAllocator&) = delete;

    /// A block of size bytes, or null when size is 0 or the limit would be passed.
    void* alloc(std::size_t size) noexcept;
    /// As alloc, for bytes freed within a few send cycles (serialised messages): blocks up to
    /// MAX_SHORT_LIVED_BLOCK come from runs of RUN_SIZE bytes mapped by the allocator itself,
    /// handed out in order, and each run is unmapped once its last block is freed (a few emptied
    /// runs are kept for the next ones: see spareRuns). A burst of
    /// messages made on one thread and freed on another then leaves no free space behind in
    /// the making thread's malloc arena, whose middle glibc never gives back. Larger blocks,
    /// and any block when no run can be mapped, come from malloc as with alloc. Freed with free.
    void* allocShortLived(std::size_t size) noexcept;
    /// Returns a block of this allocator; null and foreign blocks are left alone.
    void free(void* pointer) noexcept;
    /// Whether the block came from this allocator; false for null. Reads the block's header,
    /// so it is only given blocks that some message allocator handed out.
    bool isFrom(const void* pointer) const noexcept;

    /// The allocator a block came from. Null: IllegalArgumentException "pointer != nullptr";
    /// a block of an allocator that no longer exists: std::invalid_argument "unknown pointer".
    static MessageAllocator& forPointer(const void* pointer);

    /// This allocator as protobuf-c sees it, for packing, unpacking and freeing its messages.
    ProtobufCAllocator* getProtobufCAllocator() noexcept;

    std::uint64_t getMaxSize() const noexcept;
    /// Bytes handed out now, headers included; read without a lock.
    std::uint64_t getAllocatedSize() const noexcept;
    /// Room for a small record (1 to MAX_SHORT_LIVED_BLOCK bytes, 16-aligned) that lives about as
    /// long as a message waiting to be sent, such as the queue's entry for it: from runs as
    /// allocShortLived's blocks, shared by the whole process, without header or limit.
    /// std::bad_alloc for another size or when no run can be mapped.
    static void* allocShortLivedRecord(std::size_t size);
    /// Gives back a record of allocShortLivedRecord; null is left alone.
    static void freeShortLivedRecord(void* record) noexcept;
    /// Runs of allocShortLived and allocShortLivedRecord in use now (holding blocks, or being
    /// filled), in the whole process.
    static std::size_t mappedRuns() noexcept;
    /// Emptied runs kept mapped for the next ones (at most 32), their pages already touched.
    static std::size_t spareRuns() noexcept;
    /// How long no run may have been needed before releaseIdleSpareRuns gives the spares back.
    static constexpr std::chrono::nanoseconds IDLE_RELEASE_AFTER = std::chrono::seconds(5);
    /// Unmaps the spare runs beyond four when no run was needed for unneededFor, and returns how
    /// many; the sending threads call it from their idle passes and housekeeping, so that the
    /// runs a burst of traffic left behind go back once the traffic has ended.
    static std::size_t
    releaseIdleSpareRuns(std::chrono::nanoseconds unneededFor = IDLE_RELEASE_AFTER) noexcept;

    /// Frees an unpacked protobuf-c message, and all it holds, into the given allocator.
    static void freeMessage(ProtobufCMessage* message, MessageAllocator& allocator) noexcept;
    /// Frees an unpacked protobuf-c message, and all it holds, into the allocator it came from
    /// (found through forPointer); null and every failure are swallowed.
    static void freeFromOwner(ProtobufCMessage* message) noexcept;

    /// One initialised record of a protobuf-c message type (T with its init function);
    /// OutOfMessageBuffersException with the record size when the allocator refuses.
    template <class T, void (*Init)(T*)>
    static T* allocateMessage(MessageAllocator& allocator)
    {
        void* block = allocator.alloc(sizeof(T));
        if (block == nullptr) {
            throw OutOfMessageBuffersException(sizeof(T));
        }
        T* message = static_cast<T*>(block);
        Init(message);
        return message;
    }

private:
    MessageAllocatorImpl* m_impl;
};

/// A block of a message allocator with its size, returned to the allocator when destroyed.
/// Move-only; a moved-from pointer owns nothing.
class MessageAllocator::AutoPointer {
public:
    AutoPointer() noexcept = default;
    AutoPointer(MessageAllocator* allocator, void* data, std::size_t size) noexcept
        : m_allocator(allocator), m_data(data), m_size(size)
    {
    }
    AutoPointer(AutoPointer&& other) noexcept
        : m_allocator(other.m_allocator), m_data(other.m_data), m_size(other.m_size)
    {
        other.m_data = nullptr;
        other.m_size = 0;
    }
    AutoPointer& operator=(AutoPointer&& other) noexcept;
    AutoPointer(const AutoPointer&) = delete;
    AutoPointer& operator=(const AutoPointer&) = delete;
    ~AutoPointer() { reset(); }

    MessageAllocator* getAllocator() const noexcept { return m_allocator; }
    void* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }

    /// Returns the block now; the pointer then owns nothing.
    void reset() noexcept;
    /// Hands the block over to the caller, who returns it to getAllocator(); the pointer then
    /// owns nothing.
    void* release() noexcept
    {
        void* data = m_data;
        m_data = nullptr;
        m_size = 0;
        return data;
    }

private:
    MessageAllocator* m_allocator = nullptr;
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

/// MessageAllocator::freeFromOwner, for deleters and guards that hold only the message.
inline void freeUnpackedMessage(ProtobufCMessage* message) noexcept
{
    MessageAllocator::freeFromOwner(message);
}

} // namespace agent::communication
