#pragma once

// An agent for the tests of the modules and interface helpers: every operation answers a
// neutral value unless the test sets it (protocol switch, messaging parts, log, runtime
// configuration, configuration, clocks, ids, process-group result, capabilities, the OS agent
// channel, the measurement supplier); the calls of the two messaging accessors are counted.
// PeriodicMessageCenterDouble records the periodic events and requests registered with it and
// lets the test run a registered handler on its own thread.

#include <NullDispatcher.h>
#include <agent/IAgentModule.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <util/IActiveStateProvider.h>
#include <util/IClockProvider.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace agentdouble {

using DispatcherDouble = testsupport::NullDispatcher;

class PeriodicMessageCenterDouble final : public agent::communication::NoopPeriodicMessageCenter {
public:
    struct Event {
        agent::communication::ContentType contentType{};
        MessageFunction handler;
        EventOptions options;
        bool sync = false;
    };

    /// A periodic request as registered.
    struct Request {
        agent::communication::ContentType contentType{};
        MessageFunction request;
        AnswerFunction answer;
        const ProtobufCMessageDescriptor* answerDescriptor = nullptr;
        RequestOptions options;
    };

    /// The base period the centre reports.
    std::int64_t periodMs = 10000;

    void registerPeriodicRequest(agent::communication::ContentType contentType,
                                 MessageFunction request, AnswerFunction answer,
                                 const ProtobufCMessageDescriptor* answerDescriptor,
                                 const RequestOptions& options, SimpleFunction) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(
            {contentType, std::move(request), std::move(answer), answerDescriptor, options});
    }
    /// Copies of the periodic requests registered so far, in order; a test builds a request
    /// and feeds answers through the registered functions.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::int64_t getPeriodicTaskIntervalMs() const override { return periodMs; }
    void registerPeriodicEvent(agent::communication::ContentType contentType, MessageFunction event,
                               const EventOptions& options) override
    {
        std::lock_guard lock(m_mutex);
        m_handlers.push_back(std::make_shared<const MessageFunction>(event));
        m_events.push_back({contentType, std::move(event), options, false});
    }
    void registerSyncPeriodicEvent(agent::communication::ContentType contentType,
                                   MessageFunction event, const EventOptions& options) override
    {
        std::lock_guard lock(m_mutex);
        m_handlers.push_back(std::make_shared<const MessageFunction>(event));
        m_events.push_back({contentType, std::move(event), options, true});
    }

    /// Copies of the registrations so far, in order.
    std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    /// Runs the handler of registration index as the centre's timer would; the caller owns
    /// (and frees into the allocator) what it returns. Allocates nothing itself (a copy of the
    /// handler would), so that the benchmarks see the handler's allocations alone.
    ProtobufCMessage* run(std::size_t index, agent::communication::MessageAllocator& allocator)
    {
        std::shared_ptr<const MessageFunction> handler;
        {
            std::lock_guard lock(m_mutex);
            if (index >= m_handlers.size()) {
                throw std::out_of_range("no periodic event registered at this index");
            }
            handler = m_handlers[index];
        }
        return (*handler)(allocator);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    // The same handlers, shared with run() while it calls one.
    std::vector<std::shared_ptr<const MessageFunction>> m_handlers;
    std::vector<Request> m_requests;
};

class AgentDouble : public agent::IAgentModule {
public:
    util::Log* log = nullptr;
    bool protocol = true;
    agent::communication::Dispatcher* dispatcher = nullptr;
    agent::communication::PeriodicMessageCenter* center = nullptr;
    int dispatcherCalls = 0;
    int centerCalls = 0;

    util::Log* getLog() override { return log; }
    /// Set by tests that read runtime properties through the agent.
    util::RuntimeConfig* runtime = nullptr;
    util::RuntimeConfig& getRuntimeConfig() override
    {
        if (runtime != nullptr) {
            return *runtime;
        }
        if (runtimeShared != nullptr) {
            return *runtimeShared;
        }
        throw std::logic_error("AgentDouble: no runtime configuration set");
    }
    osapi::IClock* timeProvider = nullptr;
    util::IClockProvider* clockProvider = nullptr;
    agent::Configuration* configuration = nullptr;
    std::shared_ptr<util::RuntimeConfig> runtimeShared;
    std::uint64_t osiId = 0;
    ::ProcessGroupIdResult* processGroupIdResult = nullptr;
    std::uint16_t capabilities = 0;
    bool osAgentChannel = false;
    bool standalone = false;
    std::shared_ptr<osmetrics::IMeasurementSupplier> supplier;
    // What the OS measurement supplier reads; neutral until a test sets it.
    std::shared_ptr<osmetrics::IMeasurementContributor> contributor;
    std::shared_ptr<osapi::Info> osInfo;
    osapi::Info::ContainerState* containerState = nullptr;
    std::int64_t osMetricsIntervalMs = 0;
    std::shared_ptr<agent::MetricsDelayer> metricsDelayer;
    std::shared_ptr<util::consumption::Handler> consumptionHandler;
    /// The module registry: the parent pool of the timers made for the agent.
    apr_pool_t* aprPool = nullptr;

    osapi::IClock* getTimeProvider() override { return timeProvider; }
    osapi::ICurrentThreadCpuTime* getCurrentThreadCpuTime() override { return nullptr; }
    util::ISelfMonitoring* tryGetSelfMonitoring() override { return nullptr; }
    /// A deferred id unless the test sets one.
    agent::communication::AgentId64 agentId{true};
    agent::communication::AgentId64 getAgentId() const override { return agentId; }
    std::int32_t getTenantId() const override { return 0; }
    std::string getTenant() const override { return {}; }
    std::string getTenantToken() const override { return {}; }
    id::ClusterId getClusterId() const override { return id::ClusterId{-1}; }
    util::IClockProvider* getClockProvider() override { return clockProvider; }
    std::int32_t getCcsid() const override { return ccsid; }
    std::string getHostName() const override { return {}; }
    agent::AgentVersion getAgentVersion() const override { return {}; }
    std::uint64_t getCommunicationOsiId() const override { return 0; }
    std::string getAuthorizationHeader() const override { return {}; }
    bool usesSorbanixProtocol() const override { return protocol; }

    bool isActive(const char*) const override { return true; }
    BufferPressure getBufferPressure() const override { return {}; }

    agent::communication::Dispatcher* tryGetDispatcher() override
    {
        ++dispatcherCalls;
        return dispatcher;
    }
    agent::Configuration* getConfiguration() override { return configuration; }
    agent::module::FileUploadModule* getFileUploadModule() override { return nullptr; }
    util::TaskExecutor* getTaskExecutor() override { return nullptr; }
    bool isShuttingDown() const override { return false; }
    bool isShutdownRequested() const override { return false; }
    std::shared_ptr<util::consumption::Handler> getConsumptionHandler() override
    {
        return consumptionHandler;
    }
    std::uint64_t getOsiId() const override { return osiId; }

    agent::communication::PeriodicMessageCenter* tryGetPeriodicMessageCenter() override
    {
        ++centerCalls;
        return center;
    }
    bool isClusterTimeAvailable() const override
    {
        return clockProvider != nullptr && clockProvider->isSynchronized();
    }
    std::uint64_t getProcessGroupInstanceId() const override { return processGroupInstanceId; }
    std::uint64_t getProcessGroupId() const override { return processGroupId; }
    ::ProcessGroupIdResult* getProcessGroupIdResult() override { return processGroupIdResult; }
    osapi::Info* getOsInfo() override { return osInfo.get(); }
    std::shared_ptr<osapi::Info> getOsInfoShared() override { return osInfo; }
    osapi::Info::ContainerState* getContainerState() override { return containerState; }
    std::int32_t getOsiTypeCode() const override { return 0; }
    bool isOsAgentCommunicationEnabled() const override { return osAgentChannel; }
    bool isStandalone() const override { return standalone; }
    bool isCloudNativeDeployment() const override { return cloudNativeDeployment; }
    bool isRunningInContainer() const override { return runningInContainer; }
    /// The settings the test sets; throws while there are none.
    const agent::AgentSettings* agentSettings = nullptr;
    const agent::AgentSettings& getAgentSettings() const override
    {
        if (agentSettings == nullptr) {
            throw std::logic_error("AgentDouble: no agent settings set");
        }
        return *agentSettings;
    }
    apr_pool_t* getAprPool() override { return aprPool; }
    std::int32_t getAgentType() const override { return agentType; }
    agent::AgentVersion getInstallerVersion() const override { return installerVersion; }
    std::int32_t getPid() const override { return pid; }
    std::uint64_t getStartupTime() const override { return startupTime; }
    std::uint64_t getNodeId() const override { return nodeId; }
    std::int32_t getInjectionMode() const override { return injectionMode; }
    std::string getHostGroup() const override { return hostGroup; }
    std::string getDetectedName() const override { return {}; }
    std::string getIdentificationHostName() override { return hostName; }
    std::string getFaasAccountId() const override { return {}; }
    std::shared_ptr<osmetrics::IMeasurementSupplier> getMeasurementSupplier() override
    {
        return supplier;
    }
    std::shared_ptr<osmetrics::IMeasurementContributor> getMeasurementContributor() override
    {
        return contributor;
    }
    std::int64_t getOsMetricsIntervalMs() const override { return osMetricsIntervalMs; }
    std::shared_ptr<agent::MetricsDelayer> getMetricsDelayer() const override
    {
        return metricsDelayer;
    }
    std::shared_ptr<util::RuntimeConfig> getRuntimeConfigShared() override { return runtimeShared; }
    std::shared_ptr<util::AgentLog> getLogShared() override { return {}; }
    std::uint16_t getAgentCapabilities() const override { return capabilities; }
    bool isSameTenantAsOsAgent() const override { return sameTenantAsOsAgent; }
    std::string getTechnologyVersion() const override { return technologyVersion; }
    bool isMessagingAvailable() const override { return false; }
    util::Properties* getAgentProperties() override { return properties; }
    const agent::resourceattributes::ResourceAttributes*
    getIdentificationResourceAttributes() override
    {
        return legacyAttributes;
    }
    const ::resourceattributes::ResourceAttributeStorage*
    getIdentificationAttributeStorage() override
    {
        return attributeStorage;
    }

    std::shared_ptr<const virtualization::cloud::CLOUD_DATA> tryGetCloudData() override
    {
        return cloudData;
    }
    const agent::OpenTelemetryPairs* getOtelResourceAttributes() const override
    {
        return otelAttributes;
    }
    std::shared_ptr<const agent::resourceattributes::ResourceAttributes>
    getEnrichmentResourceAttributes() override
    {
        return enrichmentAttributes;
    }
    std::optional<agent::resourceattributes::PrimaryQuarnEntries> getPrimaryQuarnEntries() override
    {
        return primaryQuarnEntries;
    }

    // What the vorn v2 resources read besides; neutral until a test sets it.
    std::shared_ptr<const agent::resourceattributes::ResourceAttributes> enrichmentAttributes;
    std::optional<agent::resourceattributes::PrimaryQuarnEntries> primaryQuarnEntries;

    // What the resource attribute collection reads besides; neutral until a test sets it.
    std::shared_ptr<const virtualization::cloud::CLOUD_DATA> cloudData;
    const agent::OpenTelemetryPairs* otelAttributes = nullptr;
    bool cloudNativeDeployment = false;
    bool sameTenantAsOsAgent = true;

    // What the identification reads; neutral until a test sets it.
    std::int32_t ccsid = 0;
    std::uint64_t processGroupId = 0;
    std::uint64_t processGroupInstanceId = 0;
    std::uint64_t nodeId = 0;
    bool runningInContainer = false;
    std::int32_t agentType = 0;
    agent::AgentVersion installerVersion;
    std::int32_t pid = -1;
    std::uint64_t startupTime = 0;
    std::int32_t injectionMode = 0;
    std::string hostGroup;
    std::string hostName;
    std::string technologyVersion;
    util::Properties* properties = nullptr;
    const agent::resourceattributes::ResourceAttributes* legacyAttributes = nullptr;
    const ::resourceattributes::ResourceAttributeStorage* attributeStorage = nullptr;
};

} // namespace agentdouble
