#include <agent/communication/MessageAllocator.h>

#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace agent::communication {

namespace {

using util::detail::spinLockRelease;
using util::detail::SpinWordGuard;

/// The block header in front of the caller's bytes.
struct BlockHeader {
    MessageAllocator::MessageAllocatorImpl* impl;
    std::uint64_t blockSize; // the caller's size plus the header
};
static_assert(sizeof(BlockHeader) == MessageAllocator::HEADER_SIZE);

const BlockHeader* headerOf(const void* pointer) noexcept
{
    return reinterpret_cast<const BlockHeader*>(static_cast<const char*>(pointer) -
                                                MessageAllocator::HEADER_SIZE);
}

} // namespace

class MessageAllocator::MessageAllocatorImpl {
public:
    MessageAllocatorImpl(MessageAllocator* owner, std::uint64_t maxSize) noexcept
        : m_owner(owner), m_maxSize(maxSize)
    {
        m_protobufCAllocator.alloc = &MessageAllocatorImpl::protobufAlloc;
        m_protobufCAllocator.free = &MessageAllocatorImpl::protobufFree;
        m_protobufCAllocator.allocator_data = this;
    }

    static void* alloc(MessageAllocatorImpl* impl, std::size_t size)
    {
        UTIL_REQUIRE_ARGUMENT(impl != nullptr);
        // Size 0 and sizes whose header would overflow the block size are refused.
        if (size - 1 > SIZE_MAX - 18) {
            return nullptr;
        }
        const std::uint64_t blockSize = size + HEADER_SIZE;
        // The bytes are reserved before malloc and given back when it fails, so the limit
        // holds at every moment without a lock around malloc.
        std::uint64_t allocated = impl->m_allocated.load(std::memory_order_relaxed);
        do {
            // allocated + blockSize <= maximum, written so that it cannot wrap.
            if (allocated > impl->m_maxSize || blockSize > impl->m_maxSize - allocated) {
                return nullptr;
            }
        } while (!impl->m_allocated.compare_exchange_weak(allocated, allocated + blockSize,
                                                          std::memory_order_relaxed));
        auto* header = static_cast<BlockHeader*>(std::malloc(blockSize));
        if (header == nullptr) {
            impl->m_allocated.fetch_sub(blockSize, std::memory_order_relaxed);
            return nullptr;
        }
        header->impl = impl;
        header->blockSize = blockSize;
        return reinterpret_cast<char*>(header) + HEADER_SIZE;
    }

    static void free(MessageAllocatorImpl* impl, void* pointer)
    {
        UTIL_REQUIRE_ARGUMENT(impl != nullptr);
        UTIL_REQUIRE_ARGUMENT(pointer != nullptr);
        UTIL_ASSERT(impl->isFrom(pointer));
        auto* header = const_cast<BlockHeader*>(headerOf(pointer));
        impl->m_allocated.fetch_sub(header->blockSize, std::memory_order_relaxed);
        std::free(header);
    }

    bool isFrom(const void* pointer) const noexcept
    {
        return pointer != nullptr && headerOf(pointer)->impl == this;
    }

    MessageAllocator* m_owner;
    ProtobufCAllocator m_protobufCAllocator{};
    const std::uint64_t m_maxSize;
    std::atomic<std::uint64_t> m_allocated{0};

private:
    static void* protobufAlloc(void* data, std::size_t size) noexcept
    {
        try {
            return alloc(static_cast<MessageAllocatorImpl*>(data), size);
        } catch (...) {
            return nullptr;
        }
    }

    static void protobufFree(void* data, void* pointer) noexcept
    {
        try {
            free(static_cast<MessageAllocatorImpl*>(data), pointer);
        } catch (...) {
        }
    }
};

namespace {

/// The implementations of all live allocators. Never destroyed: an allocator that is itself a
/// static may be destroyed after every function-local static is gone.
struct Registry {
    std::int32_t lock = 0;
    std::vector<MessageAllocator::MessageAllocatorImpl*> impls;
};

Registry* g_registryForFork = nullptr;

/// A fork can happen while another thread holds the registry's spin word; that thread does
/// not exist in the child, so the child frees the word.
void releaseLockInChild() noexcept
{
    if (Registry* registry = g_registryForFork) {
        spinLockRelease(registry->lock);
    }
}

Registry& registry()
{
    static Registry* const instance = [] {
        auto* created = new Registry;
        g_registryForFork = created;
        pthread_atfork(nullptr, nullptr, &releaseLockInChild);
        return created;
    }();
    return *instance;
}

} // namespace

MessageAllocator::MessageAllocator(std::uint64_t maxSize)
    : m_impl(new MessageAllocatorImpl(this, maxSize))
{
    Registry& all = registry();
    try {
        SpinWordGuard guard(all.lock);
        all.impls.push_back(m_impl);
    } catch (...) {
        delete m_impl;
        throw;
    }
}

MessageAllocator::~MessageAllocator()
{
    Registry& all = registry();
    {
        SpinWordGuard guard(all.lock);
        auto it = std::find(all.impls.begin(), all.impls.end(), m_impl);
        if (it != all.impls.end()) {
            all.impls.erase(it);
        }
    }
    delete m_impl;
}

void* MessageAllocator::alloc(std::size_t size) noexcept
{
    try {
        return MessageAllocatorImpl::alloc(m_impl, size);
    } catch (...) {
        return nullptr;
    }
}

void MessageAllocator::free(void* pointer) noexcept
{
    try {
        MessageAllocatorImpl::free(m_impl, pointer);
    } catch (...) {
    }
}

bool MessageAllocator::isFrom(const void* pointer) const noexcept
{
    return m_impl->isFrom(pointer);
}

MessageAllocator& MessageAllocator::forPointer(const void* pointer)
{
    UTIL_REQUIRE_ARGUMENT(pointer != nullptr);
    MessageAllocatorImpl* const impl = headerOf(pointer)->impl;
    Registry& all = registry();
    SpinWordGuard guard(all.lock);
    for (auto* candidate : all.impls) {
        if (candidate == impl) {
            return *candidate->m_owner;
        }
    }
    throw std::invalid_argument("unknown pointer");
}

ProtobufCAllocator* MessageAllocator::getProtobufCAllocator() noexcept
{
    return &m_impl->m_protobufCAllocator;
}

std::uint64_t MessageAllocator::getMaxSize() const noexcept
{
    return m_impl->m_maxSize;
}

std::uint64_t MessageAllocator::getAllocatedSize() const noexcept
{
    return m_impl->m_allocated.load(std::memory_order_relaxed);
}

void MessageAllocator::freeMessage(ProtobufCMessage* message, MessageAllocator& allocator) noexcept
{
    if (message != nullptr) {
        protobuf_c_message_free_unpacked(message, allocator.getProtobufCAllocator());
    }
}

MessageAllocator::AutoPointer&
MessageAllocator::AutoPointer::operator=(AutoPointer&& other) noexcept
{
    if (this != &other) {
        reset();
        m_allocator = other.m_allocator;
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void MessageAllocator::AutoPointer::reset() noexcept
{
    if (m_allocator != nullptr && m_data != nullptr) {
        m_allocator->free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
}

void MessageAllocator::freeFromOwner(ProtobufCMessage* message) noexcept
{
    if (message == nullptr) {
        return;
    }
    try {
        MessageAllocator::freeMessage(message, MessageAllocator::forPointer(message));
    } catch (...) {
    }
}

} // namespace agent::communication
