#pragma once

// Providers and resources for the tests and benchmarks of the vorn v2 module: a provider of
// real gauge metrics (one reading per metric and sampling, value = the sampling's number) whose
// calls a shared record counts and whose failures the test switches on, a resource with fixed
// dimensions that counts its refreshes, and the agent a module runs against (settable clocks,
// a recording periodic message centre, a switchable metrics delayer).

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <ManualOsClock.h>

#include <agent/AgentCapability.h>
#include <agent/MetricsDelayer.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/vornv2/Interval.h>
#include <agent/vornv2/Provider.h>
#include <agent/vornv2/Resource.h>
#include <vornv2/Metadata.h>
#include <vornv2/MetricBuilder.h>
#include <vornv2/VornV2Options.h>

#include <osapi/Info.h>
#include <util/ManualClockProvider.h>
#include <util/Result.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornv2moduletest {

using Dimensions = std::vector<std::pair<std::string, std::string>>;

/// What the module did with a provider, and what the provider is to do wrong.
struct ProviderRecord {
    std::atomic<int> samplings{0};
    std::atomic<int> clears{0};
    std::atomic<int> resets{0};
    std::atomic<int> composes{0};
    /// Samplings whose interval had a previous measure time.
    std::atomic<int> continuedSamplings{0};
    std::atomic<bool> failSampling{false};
    std::atomic<bool> throwSampling{false};
    std::atomic<bool> throwComposing{false};
    /// Metric lines are written only while this is on.
    std::atomic<bool> writesLines{true};
};

class FakeProvider final : public agent::vornv2::Provider {
public:
    FakeProvider(util::RuntimeConfig& runtime, std::string name, ::resourceattributes::Realm realm,
                 Dimensions own = {}, int metrics = 1,
                 std::shared_ptr<ProviderRecord> record = std::make_shared<ProviderRecord>())
        : m_name(std::move(name)), m_realm(realm),
          m_options(std::make_shared<::vornv2::VornV2Options>(runtime)),
          m_own(nullptr, m_options, ::vornv2::InvalidKeyHandler::normalize,
                ::vornv2::InvalidDataHandler::normalize),
          m_record(std::move(record))
    {
        for (const auto& [key, value] : own) {
            m_own.addDimension(::vornv2::DimensionTarget::own, key, value);
        }
        for (int m = 0; m < metrics; ++m) {
            ::vornv2::MetricBuilder builder(nullptr, m_options, ::vornv2::Type::gauge,
                                            fmt::format("zq.fake.{}.m{}", m_name, m),
                                            ::vornv2::type::NonBillable{});
            builder.addDimension(::vornv2::DimensionTarget::own, "metric.index", m,
                                 builder.keyHandler(), builder.dataHandler());
            m_metrics.push_back(builder.build());
        }
    }

    const std::shared_ptr<ProviderRecord>& record() const noexcept { return m_record; }

    std::string_view name() const override { return m_name; }
    ::resourceattributes::Realm realm() const override { return m_realm; }
    ::vornv2::Resource resources() const override { return m_own; }
    util::Result addPayloads(const agent::vornv2::Interval& interval,
                             const osapi::Info& /*info*/) override
    {
        const int sampling = ++m_record->samplings;
        if (interval.previousMeasureTimestamp()) {
            ++m_record->continuedSamplings;
        }
        if (m_record->throwSampling) {
            throw std::runtime_error("sampling broke");
        }
        if (m_record->failSampling) {
            return util::Result("nothing to read");
        }
        for (auto& metric : m_metrics) {
            metric.addPayload(sampling, interval.timestamp());
        }
        return {};
    }
    void clearPayloads() override
    {
        ++m_record->clears;
        for (auto& metric : m_metrics) {
            metric.clearPayloads();
        }
    }
    void reset() override
    {
        ++m_record->resets;
        for (auto& metric : m_metrics) {
            metric.reset();
        }
    }
    void composeMetrics(LineOutput out) const override
    {
        ++m_record->composes;
        if (m_record->throwComposing) {
            *out = 'x'; // a partial line, which the module must not keep
            throw std::runtime_error("composing broke");
        }
        if (!m_record->writesLines) {
            return;
        }
        for (const auto& metric : m_metrics) {
            fmt::format_to(out, "{}", metric);
        }
    }
    void composeMetadata(LineOutput out) const override
    {
        for (const auto& metric : m_metrics) {
            fmt::format_to(
                out, "{}",
                ::vornv2::Metadata(metric).displayName(m_name + " metric").unit("Count"));
        }
    }

private:
    std::string m_name;
    ::resourceattributes::Realm m_realm;
    std::shared_ptr<::vornv2::VornV2Options> m_options;
    ::vornv2::Resource m_own;
    std::vector<::vornv2::Metric> m_metrics;
    std::shared_ptr<ProviderRecord> m_record;
};

class FakeResource final : public agent::vornv2::Resource {
public:
    FakeResource(util::RuntimeConfig& runtime, std::string name, ::resourceattributes::Realm realm,
                 const Dimensions& own, const Dimensions& customer = {},
                 std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>())
        : Resource(::vornv2::Resource(nullptr, std::make_shared<::vornv2::VornV2Options>(runtime),
                                      ::vornv2::InvalidKeyHandler::normalize,
                                      ::vornv2::InvalidDataHandler::normalize)),
          m_name(std::move(name)), m_realm(realm), m_refreshes(std::move(refreshes))
    {
        for (const auto& [key, value] : own) {
            m_dimensions.addDimension(::vornv2::DimensionTarget::own, key, value);
        }
        for (const auto& [key, value] : customer) {
            m_dimensions.addDimension(::vornv2::DimensionTarget::customer, key, value);
        }
    }

    std::string_view name() const override { return m_name; }
    ::resourceattributes::Realm realm() const override { return m_realm; }
    void refresh() override { ++*m_refreshes; }

private:
    std::string m_name;
    ::resourceattributes::Realm m_realm;
    std::shared_ptr<std::atomic<int>> m_refreshes;
};

class SwitchableDelayer final : public agent::MetricsDelayer {
public:
    bool isReady(std::source_location) override { return ready.load(); }
    void markReady(bool value, std::source_location) override { ready.store(value); }
    std::atomic<bool> ready{true};
};

/// The agent of a module under test: every part a module reads, the three metric
/// capabilities allowed, cluster time known.
struct ModuleRig {
    ModuleRig()
    {
        agent.log = &log;
        agent.runtime = &runtime;
        agent.timeProvider = &osClock;
        agent.clockProvider = &clusterClock;
        agent.center = &center;
        agent.osInfo = std::make_shared<osapi::Info>();
        agent.metricsDelayer = delayer;
        agent.capabilities = agent::capabilityBit(agent::AgentCapability::Metrics_System_Basic) |
                             agent::capabilityBit(agent::AgentCapability::Metrics_System_Detailed) |
                             agent::capabilityBit(agent::AgentCapability::Metrics_TechSpecific);
    }

    /// Moves both clocks by step and runs the first registered task as the centre's timer
    /// would; the caller frees what comes back into the allocator.
    ProtobufCMessage* runTask(agent::communication::MessageAllocator& allocator,
                              std::chrono::nanoseconds step)
    {
        osClock.advance(step);
        clusterClock.setNanos(clusterClock.nanos() + step.count());
        return center.run(0, allocator);
    }

    logtest::KeepingAgentLog log;
    util::RuntimeConfig runtime;
    testsupport::ManualOsClock osClock{1'000'000'000'000};
    util::ManualClockProvider clusterClock{1'765'000'000'123'000'000, true};
    agentdouble::PeriodicMessageCenterDouble center;
    std::shared_ptr<SwitchableDelayer> delayer = std::make_shared<SwitchableDelayer>();
    agentdouble::AgentDouble agent;
};

} // namespace vornv2moduletest
