#pragma once

// The agent module of the code-module metric pipeline: keeps the server's subscriptions, owns
// the registry, the bucket clock, the subscription manager and the report serializer, sends a
// CustomMetricsReport for every complete time bucket from a periodic task, and answers the
// server's SDK metric browsing requests.

#include <agent/configuration/CodeModuleMetricSubscriptionsData.h>
#include <agent/metrics2/CodeModuleMetricIdentifier.h>
#include <agent/metrics2/detail/CustomMetricsReportSerializer.h>
#include <agent/module/Module.h>

#include <agent/communication/SerializedUniqueMessage.h>
#include <util/SpinLock.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace agent::communication {
class BaseMessageContext;
class Dispatcher;
class MessageAllocator;
class PeriodicMessageCenter;
} // namespace agent::communication

namespace util {
class IClockProvider;
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::metrics2 {

class CodeModuleMetricRegistry;

namespace detail {

/// The SDK metrics the server may browse, with their hints; bounded by the maximum metric
/// count. Nothing in the agent feeds it yet, so answers carry no metric.
class SdkMetricBrowsingList {
public:
    struct Hints {
        std::uint16_t suggestedUnitCcsid = 1209;
        std::string suggestedUnit;
        /// The suggested dimension names.
        packedStringList suggestedDimensionNames;
    };
    using Entry = std::pair<CodeModuleMetricIdentifier, Hints>;

    SdkMetricBrowsingList(util::Log* log, std::size_t maxSize);

    /// Adds or replaces an entry; false when the list is full.
    bool put(const CodeModuleMetricIdentifier& identifier, Hints hints);
    std::vector<Entry> copyEntries() const;
    std::size_t size() const;
    std::size_t getMaxSize() const noexcept { return m_maxSize; }

private:
    util::Log* m_log;
    const std::size_t m_maxSize;
    mutable util::SpinLock m_lock;
    std::unordered_map<CodeModuleMetricIdentifier, Hints, CodeModuleMetricIdentifierHash> m_entries;
};

/// The SorbanixSdkMetricBrowsingResponse of the first entries up to limit, in list order;
/// error code 0 when every entry was written, 4 when the limit stopped the list.
communication::SerializedUniqueMessage
encodeMetricBrowsingResponse(std::size_t count, const SdkMetricBrowsingList::Entry* entries,
                             communication::MessageAllocator& allocator, std::size_t limit);

} // namespace detail

class CodeModuleMetricsModule final : public module::Module {
public:
    CodeModuleMetricsModule();
    ~CodeModuleMetricsModule() override;

    void init(IAgentModule* agent) override;
    /// util::AssertionErrorException "init must only be called once" the second time.
    void init0(util::Log* log, std::int64_t statisticsIntervalMs, util::RuntimeConfig* config,
               util::IClockProvider* clusterTimeProvider, communication::Dispatcher* dispatcher,
               communication::PeriodicMessageCenter* center,
               const detail::CustomMetricsEntityAssociation& association);
    void shutdown(IAgentModule* agent) override;

    /// Keeps the server's subscriptions (unless disabled) and applies them.
    void setSubscriptions(std::shared_ptr<const configuration::CodeModuleMetricSubscriptionsData> data);
    /// Drops the subscriptions for the rest of the process.
    void disableSubscriptions();
    /// The subscriptions kept: null before the server sent some, and once they were dropped.
    std::shared_ptr<const configuration::CodeModuleMetricSubscriptionsData> getSubscriptions() const;

    /// What the module's periodic task and request handler run.
    void sendCustomMetricsReportMessage(communication::MessageAllocator& allocator);
    void handleSorbanixSdkMetricBrowsingRequest(const communication::BaseMessageContext& request,
                                                communication::MessageAllocator& allocator);

    /// Null before init; for the recorders and feeders of the pipeline.
    CodeModuleMetricRegistry* getRegistry();
    detail::SdkMetricBrowsingList* getBrowsingList();

    struct Impl;

    struct ConfigContainer {
        util::SpinLock lock;
        bool disabled = false;
        std::shared_ptr<const configuration::CodeModuleMetricSubscriptionsData> data;
    };

private:
    /// The implementation, shared so that a task running while it is replaced keeps it alive.
    std::shared_ptr<Impl> implementation();

    std::shared_ptr<ConfigContainer> m_container;
    util::SpinLock m_lock;
    bool m_initCalled = false;
    std::shared_ptr<Impl> m_impl;
};

} // namespace agent::metrics2
