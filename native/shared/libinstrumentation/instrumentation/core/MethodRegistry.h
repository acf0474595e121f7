#pragma once

#include <agent/communication/Message.h>
#include <agent/communication/MessageContext.h>
#include <instrumentation/core/DefaultMethodDesciptor.h>
#include <instrumentation/core/IMethodRegistry.h>
#include <util/RuntimeProperty.h>

#include <protocols/messages/MethodMetaDataRequest.pb-c.h>
#include <protocols/messages/MethodMetaDataResponse.pb-c.h>

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <map>
#include <unordered_map>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace instrumentation::core {

using MethodMetaDataRequestMessage =
    agent::communication::Message<Protocols__Messages__MethodMetaDataRequest,
                                  protocols__messages__method_meta_data_request__init>;

/// The method registry of a process (DEFAULT or COMPANION; a worker keeps one as the cache of
/// its proxy). Descriptors are added or replaced, never removed.
///
/// Two spin words guard it: the map lock, then the listener lock. addMethod runs the listeners
/// with both held, so a listener must not call back into the registry.
class MethodRegistry final : public IMethodRegistry, private boost::noncopyable {
public:
    /// The id that requests name to get the descriptor with the empty name.
    static constexpr std::uint64_t EMPTY_METHOD_ID = 0x6c395809dd7e4698;

    MethodRegistry();
    ~MethodRegistry() override;

    /// Turns on the debug lines, which the runtime switches
    /// "debugLogMethodRegistryActivitiesNative" and "debugLogMethodRegistryHandleRequestNative"
    /// then control. Called once while the agent initialises, before other threads use the
    /// registry.
    void setLogging(util::Log* log, util::RuntimeConfig* runtimeConfig);

    void addMethod(const MethodDescriptorPtr& descriptor) override;
    bool hasMethod(std::uint64_t methodId) override;
    MethodDescriptorPtr getMethod(std::uint64_t methodId) override;
    std::uint32_t size() override;
    void addListener(const void* key, Listener listener) override;
    void removeListener(const void* key) override;

    /// The reply to the server's method-metadata request: one record per requested id, in
    /// request order; ids the registry does not hold are answered with the "<unknown>"
    /// descriptor. Every part comes from the allocator; the caller owns the result.
    /// OutOfMessageBuffersException when the allocator refuses, with nothing left allocated.
    Protocols__Messages__MethodMetaDataResponse*
    handleRequest(const agent::communication::MessageContext<MethodMetaDataRequestMessage>& request,
                  agent::communication::MessageAllocator& allocator);

private:
    /// Calls every listener with the descriptor; the caller holds the map lock.
    void notifyListeners(const MethodDescriptorPtr& descriptor);

    util::Log* m_log = nullptr;
    util::RuntimeConfig* m_runtimeConfig = nullptr;
    util::RuntimeBooleanProperty m_logActivities;
    util::RuntimeBooleanProperty m_logHandleRequest;

    std::int32_t m_mapLock = 0;
    std::unordered_map<std::uint64_t, MethodDescriptorPtr> m_methods;
    const MethodDescriptorPtr m_fallbackDescriptor;
    const MethodDescriptorPtr m_emptyDescriptor;

    std::map<const void*, Listener> m_listeners;
    std::int32_t m_listenerLock = 0;
};

} // namespace instrumentation::core
