#pragma once

// The collaborators a tracing core is built on, as fakes for its tests and benchmarks.

#include <agent/serveridlogic/ServerIdLogic.h>
#include <correlation/Correlation.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/attachments/AttachmentPool.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/core/SharedCommonStates.h>
#include <correlation/core/SharedTagIdProvider.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <osapi/ICurrentThreadCpuTime.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/IAgentStateProvider.h>
#include <util/HashableString.h>
#include <util/IStringCache.h>
#include <util/ManualClockProvider.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace correlationtest {

// Every reading is equal, so the difference between two readings is 0 and no call overhead is left
// to subtract.
class FakeThreadCpuTime final : public osapi::ICurrentThreadCpuTime {
public:
    std::int64_t currentThreadCpuTime() const override { return 1000; }
    std::int64_t callOverhead() const override { return 0; }
};

// The map and the flags have no lock, so a test must not put strings while another thread uses the
// cache.
class FakeStringCache final : public util::IStringCache {
public:
    void setCachingStateListener(CachingStateListener*) override {}
    bool isInlineStrings() const override { return inlineStrings; }
    void disableInlineStrings() override { inlineStrings = false; }
    std::uint32_t size() const override { return static_cast<std::uint32_t>(strings.size()); }
    /// Keeps what it is given while the test sends strings by key.
    Key put(Key key, std::unique_ptr<const util::HashableString> string) override
    {
        // A result of 0 means nothing was kept, which is why 0 cannot serve as a key; refusePuts
        // lets a test force this outcome for valid input.
        if (key == 0 || string == nullptr || refusePuts) {
            return 0;
        }
        // emplace keeps the first string of a key: after put(5, "a"), a put(5, "b") still returns
        // 5, but get(5) goes on giving "a".
        strings.emplace(key, std::move(string));
        return key;
    }
    std::shared_ptr<const util::HashableString> get(Key key) const override
    {
        // The caller shares ownership, so the string stays valid even if the test erases its
        // entry; an unknown key gives null.
        const auto it = strings.find(key);
        return it == strings.end() ? nullptr : it->second;
    }
    bool contains(Key key) const override { return strings.count(key) != 0; }
    void addStringListener(std::uint64_t, StringListener) override {}
    void removeStringListener(std::uint64_t) override {}

    bool inlineStrings = true;
    bool refusePuts = false;
    std::map<std::uint64_t, std::shared_ptr<const util::HashableString>> strings;
};

class FakeAgentState final : public util::IAgentStateProvider {
public:
    // Atomic, so a test can flip a state while other threads query it.
    std::atomic<bool> active{true};
    std::atomic<bool> clusterTime{true};
    std::atomic<bool> resourceLimit{false};
    bool isActive(const char*) const override { return active.load(); }
    BufferPressure getBufferPressure() const override
    {
        // The one flag sets both values: true gives 100.0, false gives 0.0, with nothing between.
        return {resourceLimit.load(), resourceLimit.load() ? 100.0 : 0.0};
    }
    bool isClusterTimeAvailable() const override { return clusterTime.load(); }
};

/// Knows one server: the random choice gives `randomServerId`, a TraceId `derivedServerId`.
class FakeServerIdLogic final : public agent::serveridlogic::ServerIdLogic {
public:
    std::int32_t randomServerId = 1;
    std::int32_t derivedServerId = 0;
    std::int32_t getRandomServerId() const override { return randomServerId; }
    std::int32_t deriveServerIdFromTraceId(const TraceIdBytes&) const override
    {
        return derivedServerId;
    }
};

/// Every collaborator of a tracing core; the pointers and the worker-process parts may be
/// changed before build().
struct CorrelationCollaborators {
    // Must stay declared before the state, which takes its address on construction and is
    // destroyed first.
    correlation::CorrelationState::PoolData pools;
    correlation::SimpleCorrelationState state{nullptr, &pools};
    osapi::clocks::StdChronoSteadyClock clock;
    FakeThreadCpuTime cpuTime;
    util::ManualClockProvider clockProvider{1'000'000'000};
    FakeStringCache stringCache;
    FakeAgentState agentState;
    FakeServerIdLogic serverIdLogic;
    correlation::AttachmentPool attachmentPool;
    agent::communication::AgentId64 agentId;
    id::TenantId tenantId{7};

    // These point into this same object; the atomics in agentState make the struct impossible to
    // copy or move, so they cannot end up pointing into another one. An object put in place of a
    // default must also outlive the core.
    correlation::CorrelationState* statePtr = &state;
    const osapi::IClock* clockPtr = &clock;
    const osapi::ICurrentThreadCpuTime* cpuTimePtr = &cpuTime;
    const util::IClockProvider* clockProviderPtr = &clockProvider;
    correlation::AttachmentPool* attachmentPoolPtr = &attachmentPool;
    bool workerMode = false;
    agent::AgentType agentType = agent::AgentType::PYTHON;
    // build() moves both of these out, so they are null for a second build() unless filled again.
    std::unique_ptr<correlation::SharedTagIdProvider> sharedTagIds;
    std::unique_ptr<correlation::SharedCommonStates> sharedCommonStates;

    // Core may be another class, such as a derived one, that accepts the same constructor
    // arguments.
    template <typename Core = correlation::Correlation>
    std::unique_ptr<Core> build(util::RuntimeConfig& config,
                                const correlation::CorrelationStartupConfig& startup,
                                util::Log& log)
    {
        return std::make_unique<Core>(workerMode, agentType, statePtr, config,
                                      correlation::CorrelationRuntimeConfig::ExternDefaults{},
                                      startup, stringCache, nullptr, log, std::move(sharedTagIds),
                                      std::move(sharedCommonStates), clockPtr, cpuTimePtr,
                                      clockProviderPtr, serverIdLogic, agentState,
                                      attachmentPoolPtr, agentId, tenantId, "test agent");
    }
};

/// A sub-path from the pool, started and put into the selector's lane; 0 when refused.
inline correlation::HTrelline startPlainPath(correlation::Correlation& core,
                                             std::uint32_t selector = 1)
{
    correlation::SubPathUniquePtr path = core.allocateSubPath();
    if (!path) {
        return 0;
    }
    // The tag and the start come before the accessor call, since from then on the path can be
    // reached through its handle.
    path->setTagId(core.nextTagId());
    path->start(core, correlation::SubPath::Type::PATH, {});
    return core.accessor().startPathProcessing(core, selector, path, false);
}

/// Ends a path through its handle into its lane's finished vector.
inline void endPlainPath(correlation::Correlation& core, correlation::HTrelline h)
{
    // One guard serves both accessor calls and lives until the return, past the last use of p.
    correlation::PathAccessGuard guard;
    correlation::SubPath* p = core.accessor().accessPath(core, h, guard, "endPath");
    // A handle that yields no path skips end(), yet endPath still receives it. For a found path
    // end() has to come first, because once it is among the finished ones releaseFinishedPaths may
    // release it.
    if (p != nullptr) {
        p->end(core, std::chrono::nanoseconds(1));
    }
    core.accessor().endPath(core, h, guard);
}

/// The sending cycle's release of every finished path (the vector is reused).
inline void releaseFinishedPaths(correlation::Correlation& core,
                                 std::vector<correlation::SubPath*>& finished)
{
    // Every pointer in the vector is released below, so after this call it must hold no path from
    // an earlier round. The pointers remain in it after the loop and must not be followed.
    core.accessor().takeFinishedPaths(finished);
    for (correlation::SubPath* p : finished) {
        core.releaseSubPath(p);
    }
}

} // namespace correlationtest
