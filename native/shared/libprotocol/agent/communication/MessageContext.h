#pragma once

#include <agent/communication/BaseMessageContext.h>
#include <agent/communication/Message.h>

namespace agent::communication {

/// A received message of the type M (a Message<T, init>) with its dispatching header; the
/// content is seen as a T.
template <class M>
class MessageContext : public BaseMessageContext {
public:
    using Type = typename M::Type;

    MessageContext(Type* content, MessageAllocator* allocator,
                   const Protocols__Dispatching__Message* header)
        : BaseMessageContext(content == nullptr ? nullptr : &content->base, allocator, header)
    {
    }

    /// The typed view of a received message whose content is a Type.
    explicit MessageContext(const BaseMessageContext& context) : BaseMessageContext(context) {}

    const Type* get() const noexcept { return reinterpret_cast<const Type*>(getContent().get()); }
    const Type* operator->() const noexcept { return get(); }
    const Type& operator*() const noexcept { return *get(); }
};

} // namespace agent::communication
