#pragma once

#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/config/structured/ConfigListener.h>
#include <agent/config/structured/ConfigProvider.h>
#include <instrumentation/core/MethodDescriptor.h>
#include <protostream/OutputBuffer.h>
#include <util/HashableString.h>
#include <util/SpinLock.h>

#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace agent::config::structured {
class ConfigHub;
} // namespace agent::config::structured

namespace instrumentation::core {
class IMethodRegistry;
} // namespace instrumentation::core

namespace util {
class Log;
} // namespace util

namespace agent {

class ConcurrentCachedStrings;

/// Sends the metadata of newly registered methods and the texts of newly cached strings to the
/// server ahead of the sub-paths that refer to them, so that the server need not ask. Each kind
/// is switched by an option of the first configuration hive ("booleanMap/subpathsender.
/// preemptMethods", "booleanMap/subpathsender.preemptStrings"); only while it is on does the
/// handler listen to the registry or the cached strings. The sub-path sender calls flush right
/// before it sends sub-paths.
class PreemptiveResolutionHandler final : public config::structured::ConfigProvider,
                                          public config::structured::ConfigListener,
                                          private boost::noncopyable {
public:
    /// Hands a finished message to the dispatcher; a throw keeps the message's content pending.
    using Send = std::function<void(communication::SerializedUniqueMessage&& message)>;

    /// What the handler works with; all but the cached strings must be given (null throws
    /// util::IllegalArgumentException). The cached strings are null when string caching is off.
    struct Services {
        util::Log* log = nullptr;
        instrumentation::core::IMethodRegistry* methodRegistry = nullptr;
        ConcurrentCachedStrings* cachedStrings = nullptr;
        config::structured::ConfigHub* configHub = nullptr;
        communication::MessageAllocator* allocator = nullptr;
        Send send;
        /// The options' default (the path agent's shouldPreemptByDefault).
        bool preemptByDefault = false;
    };

    /// Registers as provider and listener with the first hive of the hub; not yet with the
    /// registry or the cached strings.
    explicit PreemptiveResolutionHandler(Services services);
    ~PreemptiveResolutionHandler() override;

    void provideConfig(config::structured::ConfigMapper& mapper,
                       const config::structured::ConfigNodeReference& source) override;
    std::string getConfigProviderName() override { return "PreemptiveResolutionHandler"; }
    void onConfigChanged(const config::structured::ConfigNodeReference& config) override;
    std::string getConfigListenerName() override { return "PreemptiveResolutionHandler"; }

    /// Sends what was collected since the last flush: the methods as one method-metadata
    /// response, the strings as one string response. A kind whose message cannot be built or
    /// sent stays pending for the next flush (merged with what arrives meanwhile; a newer string
    /// of an id wins) and the failure is logged.
    void flush();

private:
    struct ByAddress {
        bool operator()(const instrumentation::core::MethodDescriptorPtr& left,
                        const instrumentation::core::MethodDescriptorPtr& right) const noexcept
        {
            return std::less<>()(left.get(), right.get());
        }
    };
    using PendingMethods = std::set<instrumentation::core::MethodDescriptorPtr, ByAddress>;
    using PendingStrings = std::map<std::int64_t, std::shared_ptr<const util::HashableString>>;

    void onMethodAdded(instrumentation::core::MethodDescriptorPtr descriptor);
    void onStringAdded(std::int64_t id, std::shared_ptr<const util::HashableString> text);
    /// The handler's key among the string cache's listeners: its address.
    std::uint64_t listenerId() const noexcept { return reinterpret_cast<std::uintptr_t>(this); }
    void sendMethods(const PendingMethods& methods);
    void sendStrings(const PendingStrings& strings);
    void sendBuffer(std::int32_t contentType);

    util::Log* m_log;
    instrumentation::core::IMethodRegistry* m_methodRegistry;
    ConcurrentCachedStrings* m_cachedStrings;
    config::structured::ConfigHub* m_configHub;
    communication::MessageAllocator* m_allocator;
    Send m_send;
    bool m_preemptByDefault;
    util::SpinLock m_lock;
    PendingMethods m_pendingMethods;
    PendingStrings m_pendingStrings;
    protostream::OutputBuffer m_buffer{0};
    /// A method's parameter types while its record is written; kept to spare the allocation.
    std::vector<basics::string::EncodedString> m_signature;
    std::atomic<bool> m_methodsEnabled{false};
    std::atomic<bool> m_stringsEnabled{false};
};

} // namespace agent
