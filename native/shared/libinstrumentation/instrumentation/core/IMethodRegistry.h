#pragma once

#include <instrumentation/core/MethodDescriptor.h>

#include <cstdint>
#include <functional>

namespace instrumentation::core {

/// The process's table from method id to descriptor. A worker process of a forking server
/// has a proxy that forwards new descriptors to the companion instead.
class IMethodRegistry {
public:
    using Listener = std::function<void(MethodDescriptorPtr)>;

    virtual ~IMethodRegistry() = default;

    /// Registers the descriptor under its id; a descriptor already registered under that id is
    /// replaced.
    virtual void addMethod(const MethodDescriptorPtr& descriptor) = 0;
    virtual bool hasMethod(std::uint64_t methodId) = 0;
    /// The descriptor of the id, or an empty pointer.
    virtual MethodDescriptorPtr getMethod(std::uint64_t methodId) = 0;
    virtual std::uint32_t size() = 0;
    /// Calls the listener with every descriptor added from now on. Keyed by the listening
    /// object's address; a key already present keeps its first listener.
    virtual void addListener(const void* key, Listener listener) = 0;
    virtual void removeListener(const void* key) = 0;
};

} // namespace instrumentation::core
