#include <basics/time/Clocks.h>
#include <osapi/InfoBase.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/consumption/ScopeHandler.h>
#include <util/consumption/ThreadRegistration.h>
#include <util/thread/ThreadName.h>

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using util::RuntimeConfig;
using util::consumption::Consumption;
using util::consumption::Handler;
using util::consumption::Info;
using util::consumption::ThreadRegistration;

constexpr const char* LEVEL = "optionSelfMonitoringConsumptionLevelNative";

// Scope names are told apart by address: two equal texts in distinct arrays are two scopes.
const char kAlpha[] = "alpha";
const char kBeta[] = "beta";
const char kSameFirst[] = "same";
const char kSameSecond[] = "same";

struct Visit {
    Info info;
    Consumption consumption;
};

class RecordingVisitor : public util::consumption::IVisitor {
public:
    void visit(const Info& info, const Consumption& consumption) override
    {
        visits.push_back({info, consumption});
    }
    std::vector<Visit> visits;
};

// Spins until the reading changes, so a measured stretch is never shorter than one step of
// the clock behind it (the monotonic clock may be a coarse one).
template <class Reading>
void spinUntilChanged(Reading reading)
{
    const auto deadline = std::chrono::steady_clock::now() + threadtest::kGetsThrough;
    const auto start = reading();
    while (reading() == start && std::chrono::steady_clock::now() < deadline) {
    }
}

std::int64_t threadCpuNow()
{
    osapi::info::CpuTimes times;
    (void)osapi::InfoBase().threadCpuTimes(times);
    return times.user + times.system;
}

class UtilConsumption : public testing::Test {
protected:
    void setLevel(int level)
    {
        m_config.setInteger(LEVEL, level, RuntimeConfig::PRIORITY_HIGHEST, false);
    }

    // One visit; the process comes last, whatever the level.
    std::vector<Visit> visit(std::int64_t* count = nullptr)
    {
        RecordingVisitor visitor;
        const std::int64_t counted = m_handler->accept(visitor);
        if (count != nullptr) {
            *count = counted;
        }
        EXPECT_FALSE(visitor.visits.empty());
        if (!visitor.visits.empty()) {
            EXPECT_EQ(visitor.visits.back().info.type, Info::PROCESS);
            visitor.visits.pop_back();
        }
        return visitor.visits;
    }

    void runScope(const char* name, bool longEnoughForClocks = false)
    {
        auto scope = m_handler->createScope(name);
        if (longEnoughForClocks) {
            spinUntilChanged(&basics::time::monotonicNanos);
            spinUntilChanged(&threadCpuNow);
        }
    }

    RuntimeConfig m_config;
    std::shared_ptr<Handler> m_handler = std::make_shared<Handler>(m_config, nullptr);
};

TEST_F(UtilConsumption, LevelZeroMeasuresNothingAndShowsOnlyTheProcess)
{
    for (int i = 0; i < 3; ++i) {
        runScope(kAlpha);
    }
    std::unique_ptr<ThreadRegistration> registration;
    util::consumption::registerThread(registration, m_handler, "idle", false);
    util::consumption::reportLoopPass(registration.get());
    EXPECT_EQ(registration->measure(), Consumption{});

    RecordingVisitor visitor;
    EXPECT_EQ(m_handler->accept(visitor), 0);
    ASSERT_EQ(visitor.visits.size(), 1U);
    const Visit& process = visitor.visits[0];
    EXPECT_EQ(process.info, (Info{"Process", static_cast<std::uint64_t>(getpid()), Info::PROCESS}));
    EXPECT_GT(process.consumption.cpuUser + process.consumption.cpuSystem, 0U);
    EXPECT_EQ(process.consumption.calls, 0U);

    // The executions at level 0 left the scope with no calls: it is not shown, but counted.
    setLevel(1);
    std::int64_t count = 0;
    const std::vector<Visit> visits = visit(&count);
    ASSERT_EQ(visits.size(), 1U);
    EXPECT_EQ(visits[0].info, (Info{"idle", 0, Info::THREAD}));
    EXPECT_EQ(visits[0].consumption.calls, 0U) << "the pass at level 0 was not counted";
    EXPECT_EQ(count, 2);
    util::consumption::unregisterThread(registration);
}

TEST_F(UtilConsumption, EachLevelMeasuresItsShareOfAScope)
{
    struct Case {
        int level;
        bool realTime;
        bool cpuTime;
    };
    for (const Case c :
         {Case{1, false, false}, Case{2, true, false}, Case{3, true, true}, Case{7, true, true}}) {
        SCOPED_TRACE(c.level);
        RuntimeConfig config;
        config.setInteger(LEVEL, c.level, RuntimeConfig::PRIORITY_HIGHEST, false);
        Handler handler(config, nullptr);
        for (int i = 0; i < 5; ++i) {
            auto scope = handler.createScope(kAlpha);
            spinUntilChanged(&basics::time::monotonicNanos);
            spinUntilChanged(&threadCpuNow);
        }
        RecordingVisitor visitor;
        EXPECT_EQ(handler.accept(visitor), 1);
        ASSERT_EQ(visitor.visits.size(), 2U);
        const Visit& scope = visitor.visits[0];
        EXPECT_EQ(scope.info, (Info{"alpha", 0, Info::SCOPE}));
        EXPECT_EQ(scope.consumption.calls, 5U);
        EXPECT_EQ(scope.consumption.real > 0, c.realTime);
        EXPECT_EQ(scope.consumption.cpuUser + scope.consumption.cpuSystem > 0, c.cpuTime);
    }
}

TEST_F(UtilConsumption, ScopesAreKeyedByNameAddressAndVisitedInNameOrder)
{
    setLevel(1);
    EXPECT_EQ(&m_handler->getScopeHandler().getScope(kAlpha),
              &m_handler->getScopeHandler().getScope(kAlpha));
    EXPECT_NE(&m_handler->getScopeHandler().getScope(kSameFirst),
              &m_handler->getScopeHandler().getScope(kSameSecond));
    for (const char* name : {kSameSecond, kBeta, kSameFirst, kAlpha, kBeta}) {
        runScope(name);
    }
    std::int64_t count = 0;
    const std::vector<Visit> visits = visit(&count);
    EXPECT_EQ(count, 4);
    std::vector<std::string> names;
    for (const Visit& v : visits) {
        names.push_back(v.info.name);
        EXPECT_EQ(v.info.type, Info::SCOPE);
        EXPECT_EQ(v.info.id, 0U);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "same", "same"}));
    EXPECT_EQ(visits[1].consumption.calls, 2U);

    // Values are cumulative: a visit does not reset them.
    runScope(kAlpha);
    EXPECT_EQ(visit()[0].consumption.calls, 2U);
}

TEST_F(UtilConsumption, ARaisedLevelReachesExistingScopesAtTheNextVisit)
{
    setLevel(1);
    runScope(kAlpha);
    setLevel(2);
    runScope(kAlpha, true); // still counted at the copy of level 1
    runScope(kBeta, true);  // a new scope takes level 2 at once
    std::vector<Visit> visits = visit();
    ASSERT_EQ(visits.size(), 2U);
    EXPECT_EQ(visits[0].consumption, (Consumption{0, 0, 0, 2}));
    EXPECT_EQ(visits[1].consumption.calls, 1U);
    EXPECT_GT(visits[1].consumption.real, 0U);

    runScope(kAlpha, true); // the visit refreshed alpha's level
    visits = visit();
    EXPECT_EQ(visits[0].consumption.calls, 3U);
    EXPECT_GT(visits[0].consumption.real, 0U);

    setLevel(0);
    std::int64_t count = -1;
    EXPECT_TRUE(visit(&count).empty());
    EXPECT_EQ(count, 0);
}

// A thread that registers, reports passes when told to, and unregisters when told to.
class Worker {
public:
    Worker(const std::shared_ptr<Handler>& handler, std::string name)
        : m_thread([this, handler, name] { body(handler, name); })
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, threadtest::kGetsThrough, [this] { return m_registered; });
    }
    ~Worker() { finish(); }

    void pass(int passes)
    {
        std::unique_lock lock(m_mutex);
        m_passes += passes;
        m_changed.notify_all();
        m_changed.wait_for(lock, threadtest::kGetsThrough, [this] { return m_passes == 0; });
    }

    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finish = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    std::string kernelName;

private:
    void body(const std::shared_ptr<Handler>& handler, const std::string& name)
    {
        std::unique_ptr<ThreadRegistration> registration;
        util::consumption::registerThread(registration, handler, name, true);
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        std::unique_lock lock(m_mutex);
        kernelName = buffer;
        m_registered = true;
        m_changed.notify_all();
        for (;;) {
            m_changed.wait_for(lock, threadtest::kGetsThrough,
                               [this] { return m_passes > 0 || m_finish; });
            if (m_passes > 0) {
                for (; m_passes > 0; --m_passes) {
                    util::consumption::reportLoopPass(registration.get());
                }
                m_changed.notify_all();
                continue;
            }
            break;
        }
        util::consumption::unregisterThread(registration);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_registered = false;
    bool m_finish = false;
    int m_passes = 0;
    std::thread m_thread;
};

TEST_F(UtilConsumption, ThreadsKeepTheirIdsAndEndedThreadsTheirLastValues)
{
    setLevel(1);
    Worker ended(m_handler, "worker-a");
    EXPECT_EQ(ended.kernelName, util::thread::kernelThreadName("worker-a"));
    ended.pass(3);
    ended.finish();

    Worker running(m_handler, "worker-b");
    running.pass(2);

    std::int64_t count = 0;
    const std::vector<Visit> first = visit(&count);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].info, (Info{"worker-a", 0, Info::THREAD}));
    EXPECT_EQ(first[0].consumption.calls, 3U);
    EXPECT_EQ(first[0].consumption.cpuSystem, 0U);
    EXPECT_EQ(first[1].info, (Info{"worker-b", 1, Info::THREAD}));
    EXPECT_EQ(first[1].consumption.calls, 2U);
    EXPECT_GT(first[1].consumption.cpuUser, 0U) << "a thread's CPU clock is read from outside";

    running.pass(4);
    spinUntilChanged(&basics::time::monotonicNanos);
    const std::vector<Visit> second = visit();
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0].consumption, first[0].consumption) << "an ended thread stands still";
    EXPECT_EQ(second[1].consumption.calls, 6U);
    EXPECT_GT(second[1].consumption.real, first[1].consumption.real);
    running.finish();

    std::unique_ptr<ThreadRegistration> third;
    util::consumption::registerThread(third, m_handler, "third", false);
    EXPECT_EQ(third->getId(), 2U);
    util::consumption::unregisterThread(third);
    EXPECT_EQ(third, nullptr);
}

TEST_F(UtilConsumption, ARegistrationWithoutHandlerMeasuresNothing)
{
    setLevel(3);
    std::unique_ptr<ThreadRegistration> registration;
    util::consumption::registerThread(registration, nullptr, "orphan", false);
    ASSERT_NE(registration, nullptr);
    util::consumption::reportLoopPass(registration.get());
    EXPECT_EQ(registration->measure(), Consumption{});
    util::consumption::unregisterThread(registration);
    EXPECT_EQ(registration, nullptr);
    EXPECT_TRUE(visit().empty());
}

TEST_F(UtilConsumption, ConcurrentScopesLoseNoCallsAcrossVisits)
{
    setLevel(1);
    constexpr int kThreads = 4;
    constexpr int kCalls = 5000;
    std::atomic<bool> done{false};
    std::uint64_t seen = 0;
    std::thread visitor([&] {
        while (!done.load()) {
            for (const Visit& v : visit()) {
                if (v.info.type == Info::SCOPE) {
                    EXPECT_GE(v.consumption.calls, seen) << "totals never shrink";
                    seen = v.consumption.calls;
                }
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([this, t] {
            std::unique_ptr<ThreadRegistration> registration;
            util::consumption::registerThread(registration, m_handler, "w" + std::to_string(t),
                                              false);
            for (int i = 0; i < kCalls; ++i) {
                runScope(kAlpha);
                util::consumption::reportLoopPass(registration.get());
            }
            util::consumption::unregisterThread(registration);
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    done = true;
    visitor.join();

    std::uint64_t passes = 0;
    std::uint64_t calls = 0;
    for (const Visit& v : visit()) {
        (v.info.type == Info::SCOPE ? calls : passes) += v.consumption.calls;
    }
    EXPECT_EQ(calls, std::uint64_t{kThreads} * kCalls);
    EXPECT_EQ(passes, std::uint64_t{kThreads} * kCalls);
}

} // namespace
