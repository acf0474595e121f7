#pragma once

#include "TestLog.h"

#include <CorrelationTestSupport.h>

#include <correlation/Correlation.h>
#include <correlation/ISubPathMessageVisitor.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/SubPathPool.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <osapi/ICurrentThreadCpuTime.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace correlationtest {

/// A Correlation whose counters the tests may move.
class TestCorrelation : public correlation::Correlation {
public:
    using Correlation::Correlation;
    using Correlation::m_localTagId;
    using Correlation::m_nodeSerialNo;
};

/// One tracing core on fake collaborators, built by build() once the test has set its
/// configuration.
class CorrelationFixture : public CorrelationCollaborators {
public:
    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    TestLog log{util::Log::LEVEL_INFO};
    std::unique_ptr<TestCorrelation> core;

    TestCorrelation& build()
    {
        core = CorrelationCollaborators::build<TestCorrelation>(config, startup, log);
        return *core;
    }

    /// A started sub-path put into the selector's lane; 0 when refused. The path comes from
    /// the pool without the admission checks of a path start.
    correlation::HTrelline startPath(std::uint32_t selector = 0, bool mark = false,
                                     correlation::SubPath** out = nullptr)
    {
        correlation::SubPathUniquePtr path(
            core->pathPool().allocate(correlation::SubPathPool::ORDINARY),
            correlation::SubPathReleaser{core.get()});
        if (!path) {
            return 0;
        }
        path->setTagId(core->nextTagId());
        if (mark) {
            path->subPathV2AddOn.ensureMainPath(path.get());
        }
        path->start(*core, correlation::SubPath::Type::PATH, {});
        correlation::SubPath* raw = path.get();
        const correlation::HTrelline h =
            core->accessor().startPathProcessing(*core, selector, path, mark);
        if (out != nullptr) {
            *out = h != 0 ? raw : nullptr;
        }
        return h;
    }

    /// endPath through the accessor, as the API's end of a path does it.
    bool endPath(correlation::HTrelline h)
    {
        correlation::PathAccessGuard guard;
        auto [slotPath, ended] = core->accessor().endPath(*core, h, guard);
        if (ended == nullptr) {
            return false;
        }
        if (!ended->isEnded()) {
            ended->end(*core, std::chrono::nanoseconds(1));
        }
        ended->setCompleted();
        return true;
    }

    /// The sending cycle's release of every finished path.
    std::size_t releaseFinished()
    {
        std::vector<correlation::SubPath*> finished;
        core->accessor().takeFinishedPaths(finished);
        for (correlation::SubPath* p : finished) {
            core->releaseSubPath(p);
        }
        return finished.size();
    }
};

/// A sub-path sender that only counts its wake-ups.
class CountingSender final : public correlation::ISubPathMessageVisitor {
public:
    std::atomic<int> wakeUps{0};
    void visit(const agent::communication::SendContext&,
                      correlation::SubPathMessage&) override
    {
    }
    void onMessagesNotSent(std::uint32_t) override {}
    void wakeUp() override { ++wakeUps; }
};

} // namespace correlationtest
