#include <agent/StandardTimerFactory.h>

#include <util/AprInitializer.h>
#include <util/MonotonicClockProvider.h>
#include <util/RuntimeConfig.h>
#include <util/consumption/Handler.h>
#include <util/timer/Timer.h>

#include <AgentDouble.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace standardtimerfactorytest {

class StandardTimerFactoryTest : public testing::Test {
protected:
    StandardTimerFactoryTest()
    {
        m_agent.runtimeShared = std::make_shared<util::RuntimeConfig>();
        m_agent.consumptionHandler =
            std::make_shared<util::consumption::Handler>(*m_agent.runtimeShared, nullptr);
        m_agent.clockProvider = &m_cluster;
    }

    struct Runs {
        std::mutex mutex;
        std::condition_variable ran;
        std::string threadName;
        int count = 0;
        std::chrono::steady_clock::time_point started;
        std::chrono::steady_clock::time_point third;
    };

    /// Runs the timer until its task ran three times; false when that took too long.
    static bool runThrice(util::timer::Timer& timer, Runs& runs)
    {
        timer.scheduleTask(
            [&runs] {
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                const std::lock_guard lock(runs.mutex);
                runs.threadName = name;
                if (++runs.count == 3) {
                    runs.third = std::chrono::steady_clock::now();
                }
                runs.ran.notify_all();
            },
            "count", 1, false, true);
        runs.started = std::chrono::steady_clock::now();
        timer.start();
        bool done = false;
        {
            std::unique_lock lock(runs.mutex);
            done = runs.ran.wait_for(lock, std::chrono::seconds(20),
                                     [&runs] { return runs.count >= 3; });
        }
        timer.stop();
        return done;
    }

    util::AprInitializer m_apr;
    agentdouble::AgentDouble m_agent;
    util::MonotonicClockProvider m_cluster;
    util::MonotonicClockProvider m_steady;
};

TEST_F(StandardTimerFactoryTest, EachKindRunsOnItsNamedThreadWithThePeriodInMicroseconds)
{
    agent::StandardTimerFactory factory(&m_agent, &m_agent);
    using Create = std::unique_ptr<util::timer::Timer> (agent::StandardTimerFactory::*)(
        const util::IClockProvider&, std::int64_t, const std::string&, apr_pool_t*);
    const struct {
        Create create;
        const char* name;
    } kinds[] = {{&agent::StandardTimerFactory::createRequestTimer, "zqRequest"},
                 {&agent::StandardTimerFactory::createTimer, "zqPlain"},
                 {&agent::StandardTimerFactory::createClockTimer, "zqClock"}};
    for (const auto& kind : kinds) {
        // 20,000 µs: the third run comes two periods after the start at the earliest. Measured
        // from the start, not from the first run: on a busy machine a late first run is followed
        // by runs that keep to the timer's schedule, closer than a period apart.
        std::unique_ptr<util::timer::Timer> timer =
            (factory.*kind.create)(m_steady, 20000, kind.name, nullptr);
        ASSERT_NE(nullptr, timer) << kind.name;
        EXPECT_EQ(kind.name, timer->getName());
        Runs runs;
        ASSERT_TRUE(runThrice(*timer, runs)) << kind.name;
        // The agent's threads carry its prefix before the name.
        EXPECT_TRUE(runs.threadName.ends_with(kind.name)) << runs.threadName;
        EXPECT_GE(runs.third - runs.started, std::chrono::milliseconds(30)) << kind.name;
    }
}

TEST_F(StandardTimerFactoryTest, NoManagedTimerAndNoTimerWithoutAHandler)
{
    agent::StandardTimerFactory factory(&m_agent, &m_agent);
    EXPECT_FALSE(factory.isManaged());
    EXPECT_FALSE(factory.supportsManagedThreads());
    EXPECT_EQ(nullptr, factory.createManagedTimer(m_steady, 1000000, "zqManaged", nullptr));
    // The message centre's form of the question gets the same answer.
    EXPECT_EQ(nullptr, factory.createManagedTimer("zqManaged", 1000000000, m_steady));

    m_agent.clockProvider = nullptr;
    EXPECT_EQ(nullptr, factory.createClockTimer(m_steady, 1000000, "zqClock", nullptr));
    m_agent.consumptionHandler.reset();
    EXPECT_THROW(factory.createTimer(m_steady, 1000000, "zqPlain", nullptr), std::runtime_error);
}

} // namespace standardtimerfactorytest
