#pragma once

// The software-component inventory over the agent double: its real message dispatcher on a
// periodic centre that runs the registered tasks on demand and a dispatcher that keeps the
// registered details handler, a cluster clock the test makes available, settings the test
// changes at any time, and a submitter that keeps the alerts.

#include <agent/dorv/softwarecomponent/SoftwareComponentDigest.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentExtractorConfig.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentManager.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentMessageDispatcherImpl.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentStoreImpl.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentSupportAlertSubmitter.h>

#include <AgentDouble.h>
#include <CannedSyncDispatcher.h>
#include <LogTestSupport.h>
#include <ManualSynchronizedClock.h>
#include <ProtobufRoundTrip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace softwarecomponenttest {

namespace sc = agent::dorv::softwarecomponent;

using Inventory =
    testsupport::UnpackedOnHeap<Protocols__Messages__Dorv__SoftwareComponentInventory>;
using Details =
    testsupport::UnpackedOnHeap<Protocols__Messages__Dorv__SoftwareComponentDetailsResponse>;

/// Settings the test changes while the manager runs.
class SettableExtractorConfig final : public sc::SoftwareComponentExtractorConfig {
public:
    bool isExtractionEnabled() const override { return extraction.load(); }
    bool isDebugLoggingEnabled() const override { return debug.load(); }
    bool isVerboseDebugLoggingEnabled() const override { return verbose.load(); }
    bool alwaysIncludeDetails() const override { return details.load(); }
    std::uint32_t getPeriodicTaskTickMultiplier() const override { return tickMultiplier.load(); }
    std::int32_t getPeriodicOriginMultiplier() const override { return originMultiplier.load(); }
    std::uint32_t getMaximumNumberOfSupportAlerts() const override { return 5; }
    bool includeLocations() const override { return locations.load(); }

    std::atomic<bool> extraction{true};
    std::atomic<bool> debug{false};
    std::atomic<bool> verbose{false};
    std::atomic<bool> details{false};
    std::atomic<std::uint32_t> tickMultiplier{30};
    std::atomic<std::int32_t> originMultiplier{12};
    std::atomic<bool> locations{true};
};

class KeepingSubmitter final : public sc::SoftwareComponentSupportAlertSubmitter {
public:
    struct Alert {
        std::string source;
        std::string message;
        Attributes attributes;
    };

    void submit(std::string_view source, std::string_view message,
                const Attributes& attributes) override
    {
        const std::lock_guard lock(m_mutex);
        m_alerts.push_back({std::string(source), std::string(message), attributes});
    }
    std::vector<Alert> alerts() const
    {
        const std::lock_guard lock(m_mutex);
        return m_alerts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Alert> m_alerts;
};

/// Keeps the registered request handler.
class HandlerKeepingDispatcher final : public testsupport::NullDispatcher {
public:
    void registerRequestHandler(ContentType type, RequestHandler handler, bool isManaged,
                                const ProtobufCMessageDescriptor* descriptor) override
    {
        contentType = type;
        registered = std::move(handler);
        managed = isManaged;
        unpackDescriptor = descriptor;
    }

    ContentType contentType{};
    RequestHandler registered;
    bool managed = true;
    const ProtobufCMessageDescriptor* unpackDescriptor = nullptr;
};

/// The enrichment list the test chooses (none at first).
class ChosenEnrichment final : public agent::IResourceAttributeProvider {
public:
    std::optional<agent::resourceattributes::EnrichmentList>
    getEnrichment(::resourceattributes::Realm realm,
                  agent::resourceattributes::EnrichmentType type) override
    {
        askedRealm = realm;
        askedType = static_cast<std::int32_t>(type);
        return list;
    }

    std::optional<agent::resourceattributes::EnrichmentList> list;
    std::optional<::resourceattributes::Realm> askedRealm;
    std::optional<std::int32_t> askedType;
};

inline sc::SoftwareComponentEvidence requiredEvidence(std::int32_t source, std::string value)
{
    return {source, std::move(value), true};
}

inline sc::SoftwareComponentEvidence optionalEvidence(std::int32_t source, std::string value)
{
    return {source, std::move(value), false};
}

/// The identifier of cleaned evidences, as the manager derives it.
inline std::uint64_t identifierOf(const sc::SoftwareComponentEvidences& evidences)
{
    return sc::SoftwareComponentDigest()
        .computeIdentifier(evidences, sc::kSoftwareComponentIdSeed)
        .second;
}

class SoftwareComponentFixture : public ::testing::Test {
protected:
    static constexpr std::size_t PERIODIC_TASK = 0;
    static constexpr std::size_t AD_HOC_TASK = 1;

    SoftwareComponentFixture()
    {
        agent.log = &log;
        agent.dispatcher = &dispatcher;
        agent.clockProvider = &clock;
    }

    /// A manager over a store of the given bounds, the digest (the real one by default) and
    /// the provider (none by default).
    sc::SoftwareComponentManager&
    make(std::uint64_t maxComponents = 4096, std::uint64_t maxLocations = 0,
         std::shared_ptr<sc::SoftwareComponentDigest> digest = nullptr,
         agent::IResourceAttributeProvider* provider = nullptr)
    {
        // A fresh centre: the tasks of an earlier manager must not run.
        manager.reset();
        center = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
        agent.center = center.get();
        manager = std::make_unique<sc::SoftwareComponentManager>(
            PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__TYPE__PYTHON,
            digest != nullptr ? std::move(digest) : std::make_shared<sc::SoftwareComponentDigest>(),
            std::make_unique<sc::SoftwareComponentStoreImpl>(maxComponents, maxLocations),
            std::make_unique<sc::SoftwareComponentMessageDispatcherImpl>(&agent), &log, config,
            submitter, provider);
        return *manager;
    }

    /// A Python-like component: name (source 6000) and version (6001), both required.
    void addPackage(const std::string& name, const std::string& version,
                    const std::string& location = {})
    {
        manager->addSoftwareComponent(
            name, {requiredEvidence(6000, name), requiredEvidence(6001, version)}, location);
    }

    /// Runs an inventory task as the periodic centre would; decoded, or null when the task
    /// sent nothing.
    Inventory runInventory(std::size_t task, agent::communication::MessageAllocator& allocator)
    {
        return testsupport::roundTrip<Protocols__Messages__Dorv__SoftwareComponentInventory>(
            center->run(task, allocator), allocator);
    }
    Inventory periodic() { return runInventory(PERIODIC_TASK, allocator); }
    Inventory adHoc() { return runInventory(AD_HOC_TASK, allocator); }

    /// Runs the registered details handler on a request for the identifiers; decoded, or null.
    Details askDetails(std::vector<std::uint64_t> identifiers)
    {
        Protocols__Messages__Dorv__SoftwareComponentDetailsRequest request =
            PROTOCOLS__MESSAGES__DORV__SOFTWARE_COMPONENT_DETAILS_REQUEST__INIT;
        request.n_identifiers = identifiers.size();
        request.identifiers = identifiers.data();
        return testsupport::roundTrip<Protocols__Messages__Dorv__SoftwareComponentDetailsResponse>(
            dispatcher.registered(testsupport::receivedMessage(requests, request.base), allocator),
            allocator);
    }

    std::size_t linesContaining(const std::string& part) const
    {
        return log.containing(part).size();
    }

    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    testsupport::ManualSynchronizedClock clock{0, true};
    HandlerKeepingDispatcher dispatcher;
    std::unique_ptr<agentdouble::PeriodicMessageCenterDouble> center;
    agentdouble::AgentDouble agent;
    std::shared_ptr<SettableExtractorConfig> config = std::make_shared<SettableExtractorConfig>();
    std::shared_ptr<KeepingSubmitter> submitter = std::make_shared<KeepingSubmitter>();
    agent::communication::MessageAllocator allocator{1 << 20};
    agent::communication::MessageAllocator requests{1 << 16};
    std::unique_ptr<sc::SoftwareComponentManager> manager;
};

} // namespace softwarecomponenttest
