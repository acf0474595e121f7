#pragma once

#include <agent/communication/Message.h>
#include <agent/vornv2/ProviderData.h>
#include <agent/vornv2/Resource.h>
#include <agent/vornv2/VornV2Module.h>
#include <osmetrics/Logging.h>
#include <util/RuntimeProperty.h>

#include <protocols/messages/metrics/MetricVornV2Report.pb-c.h>

#include <resourceattributes/ResourceAttributeTypes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent::communication {
class MessageAllocator;
}

namespace agent::vornv2 {

/// Samples its providers at every sampling tick of its periodic task and, at every send tick,
/// composes one MetricVornV2Report: the providers' metadata lines once in their life (while
/// metadata sending is on), then per realm and provider one resource line (the agent's
/// resources accumulated from General up to the provider's realm, merged over the provider's own
/// dimensions) and the provider's metric lines. Ticks count only while the module is enabled and
/// the agent's metrics delayer is ready; a tick that comes too early (the OS clock went back)
/// discards the payloads, one that comes too late restarts every provider's baselines.
///
/// add may run on any thread; providers and resources are called only from init and the
/// periodic task, outside the locks that guard the lists.
class VornV2ModuleImpl final : public VornV2Module {
public:
    using Report = Protocols__Messages__Metrics__MetricVornV2Report;
    using ReportPointer = communication::UnpackedMessagePointer<Report>;

    /// See createVornV2Module for the values and what is refused.
    VornV2ModuleImpl(std::uint8_t periodicEventKind, std::uint16_t samplingInterval,
                     std::uint16_t sendInterval,
                     std::chrono::nanoseconds absoluteIntervalTolerance);
    ~VornV2ModuleImpl() override;

    VornV2ModuleImpl(const VornV2ModuleImpl&) = delete;
    VornV2ModuleImpl& operator=(const VornV2ModuleImpl&) = delete;

    /// "VornV2Module".
    std::string getName() const override;
    /// Takes the agent, adds and refreshes the agent's resources and registers the periodic
    /// task (with nothing to register on, the module stays idle). util::IllegalArgumentException
    /// for a null agent.
    void init(IAgentModule* agent) override;

    void add(std::unique_ptr<Provider> provider) override;
    void add(std::unique_ptr<Resource> resource) override;
    std::size_t getProviderCount() const override;
    std::size_t getResourceCount() const override;

    /// One tick of the periodic task: null when nothing is to be sent. The allocator's
    /// OutOfMessageBuffersException leaves it; the payloads then go into the next report.
    ReportPointer periodicTaskSampleCallback(communication::MessageAllocator& allocator);

    /// Accepted ticks so far.
    std::uint64_t getTickCounter() const noexcept { return m_tickCounter.load(); }
    std::uint8_t getPeriodicEventKind() const noexcept { return m_periodicEventKind; }
    std::uint16_t getSamplingInterval() const noexcept { return m_samplingInterval; }
    std::uint16_t getSendInterval() const noexcept { return m_sendInterval; }

private:
    using Realm = ::resourceattributes::Realm;
    using ProviderMap = std::multimap<Realm, ProviderData*>;
    using ResourceMap = std::multimap<Realm, Resource*>;

    enum class Timing { onTime, early, late };

    Timing classify(std::int64_t nowNanos);
    void addPayloads(const ProviderMap& providers);
    ReportPointer composeIfSending(communication::MessageAllocator& allocator,
                                   const ProviderMap& providers);
    ReportPointer handleIntervalEarly(communication::MessageAllocator& allocator,
                                      const ProviderMap& providers);
    ReportPointer handleIntervalLate(communication::MessageAllocator& allocator,
                                     const ProviderMap& providers);

    /// Every provider's readings (and with discardPayloads its payloads first) and interval go.
    void restartProviders(const ProviderMap& providers, bool discardPayloads);
    void composeMetadata(const ProviderMap& providers, std::string& text);
    void composeRealms(const ProviderMap& providers, const ResourceMap& resources,
                       std::string& text);
    ReportPointer makeReport(communication::MessageAllocator& allocator,
                             const std::string& text) const;
    void addAgentResources();
    void refreshResources(const ResourceMap& resources);
    ProviderMap copyProviders() const;
    ResourceMap copyResources() const;
    /// A warning on the module's log, whatever the debug switch says.
    void warn(std::string_view what, std::string_view name, const std::exception& e) const;

    const std::uint8_t m_periodicEventKind;
    const std::uint16_t m_samplingInterval;
    const std::uint16_t m_sendInterval;
    const std::int64_t m_absoluteIntervalTolerance;

    std::atomic<IAgentModule*> m_agent{nullptr};
    /// Null before init: adding then writes nothing, init lists what came.
    std::atomic<util::Log*> m_log{nullptr};
    osmetrics::DebugLogger m_debug = osmetrics::silentLogger();
    util::RuntimeBooleanProperty m_enabled;
    util::RuntimeBooleanProperty m_sendMetadata;
    std::int64_t m_taskIntervalMs = 0;

    std::atomic<std::uint64_t> m_tickCounter{0};
    /// OS-clock nanoseconds of the previous tick that reached sampling; none before the first.
    std::optional<std::int64_t> m_lastTickTime;
    /// Reused for each provider's metric lines and for the report text, so that a steady report
    /// allocates little.
    std::string m_scratch;
    std::string m_text;

    mutable std::mutex m_providersMutex;
    std::vector<std::unique_ptr<ProviderData>> m_providerData;
    ProviderMap m_providers;

    mutable std::mutex m_resourcesMutex;
    std::vector<std::unique_ptr<Resource>> m_resourceData;
    ResourceMap m_resources;
};

} // namespace agent::vornv2
