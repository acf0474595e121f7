// The controller under load: a skewed workload settles near the threshold and keeps sampling
// the frequent URLs; notifications race with the sender thread's refreshes.

#include "CorrelationFixture.h"
#include "SamplingTestSupport.h"

#include <correlation/sampling/SamplingController.h>
#include <correlation/sampling/SharedGenerator.h>

#include <basics/random/Generator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <thread>
#include <vector>

namespace samplingsimulationtest {

using namespace correlation;
using namespace correlation::sampling;
using correlationtest::CorrelationFixture;

constexpr int PRIORITY = util::RuntimeConfig::PRIORITY_OPTION;
using samplingtest::clockNanos;
using samplingtest::manualClock;
using samplingtest::SECOND;

// The offset keeps URL values at 4096 and above, clear of the rule values 77 to 79 used in the
// race test.
SamplingKey urlKey(std::size_t url)
{
    return samplingtest::keyOf(0x1000 + url);
}

// Ranks drawn with probability proportional to 1 / rank (rank 1 the most frequent).
class Zipf {
public:
    // Builds the cumulative distribution. For n = 3 the running sums 1, 1.5 and 1.833 become
    // 0.545, 0.818 and 1 after the division. n must be at least 1, since draw() has no valid index
    // for an empty table.
    explicit Zipf(std::size_t n) : m_cumulative(n)
    {
        double sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += 1.0 / static_cast<double>(i + 1);
            m_cumulative[i] = sum;
        }
        for (double& c : m_cumulative) {
            c /= sum;
        }
    }
    std::size_t draw(basics::random::Generator& generator) const
    {
        // Keeps the upper 53 bits, as many as a double holds exactly, and scales them to the range
        // from 0 up to but not including 1.
        const double u = static_cast<double>(generator.next() >> 11) * 0x1.0p-53;
        // Finds the first cumulative value not below u. With n = 3, u = 0.6 gives index 1, which
        // is rank 2, so results count from 0. The clamp keeps the index inside the table.
        const auto it = std::lower_bound(m_cumulative.begin(), m_cumulative.end(), u);
        return static_cast<std::size_t>(
            std::min<std::ptrdiff_t>(it - m_cumulative.begin(),
                                     static_cast<std::ptrdiff_t>(m_cumulative.size()) - 1));
    }

private:
    std::vector<double> m_cumulative;
};

class SamplingSimulationTest : public ::testing::Test, public CorrelationFixture {
protected:
    void SetUp() override { build(); }

    // The counter of closed periods. Comparing it before and after a refresh tells whether that
    // refresh ended a period.
    std::int64_t cycles()
    {
        return core->state().getData()->counters.values[CorrelationState::SAMPLING_CYCLES].load();
    }
};

// 10,000 root paths per second over 200 URLs, refreshed every second for 215 s: the first
// period ends early (the moving average still rises from 0 and the observer takes it for a
// burst), then every 61 s. Each regular period captures about the threshold, and each of the
// 20 most frequent URLs keeps being captured.
TEST_F(SamplingSimulationTest, SkewedTrafficSettlesNearTheThreshold)
{
    constexpr std::size_t URLS = 200;
    constexpr int PATHS_PER_SECOND = 10000;
    constexpr int SECONDS = 215;
    clockNanos = 1000 * SECOND;
    // Fixed seeds here and for the traffic, together with the manual clock, make the run
    // repeatable, which the narrow bounds below rely on.
    SharedGenerator entryGenerator = SharedGenerator::seeded(58);
    SamplingController controller(std::make_shared<SamplingControllerKey>(1), &manualClock,
                                  &entryGenerator);
    controller.applySettings(*core);
    controller.refresh(*core, true);
    basics::random::Generator traffic(1, 2, 3, 4);
    const Zipf zipf(URLS);

    struct Period {
        std::int64_t endSecond;
        std::uint64_t estimate;
        std::uint64_t captured;
        std::uint64_t paths;
        std::uint64_t topCaptured;
        std::uint64_t fewestOfTop20;
    };
    std::vector<Period> periods;
    std::vector<std::uint64_t> captured(URLS);
    std::vector<std::uint64_t> counted(URLS);
    const std::vector<std::string> names = [] {
        std::vector<std::string> result;
        for (std::size_t i = 0; i < URLS; ++i) {
            result.push_back("/url/" + std::to_string(i));
        }
        return result;
    }();
    for (int second = 1; second <= SECONDS; ++second) {
        for (int i = 0; i < PATHS_PER_SECOND; ++i) {
            // 10,000 equal steps add up to one simulated second, so the paths are spread evenly
            // between two refreshes.
            clockNanos += SECOND / PATHS_PER_SECOND;
            const std::size_t url = zipf.draw(traffic);
            const NotifyResult result =
                controller.notify(*core, urlKey(url), AnalyzerType::WebRequest, names[url].c_str());
            // Must be fatal, because the entry is dereferenced right after it.
            ASSERT_TRUE(result);
            ++counted[url];
            if (result.entry->shouldSample(-1)) {
                ++captured[url];
            }
        }
        const std::int64_t before = cycles();
        controller.applySettings(*core);
        controller.refresh(*core, true);
        // The refresh closed a period, so the counts gathered since the previous close belong to
        // it. They are cleared afterwards; paths after the last close are never reported.
        if (cycles() != before) {
            Period p{second, controller.estimate(), 0, 0, captured[0], 0};
            for (std::size_t i = 0; i < URLS; ++i) {
                p.captured += captured[i];
                p.paths += counted[i];
            }
            // URL indexes follow the Zipf ranks, so the first 20 elements are the 20 most frequent
            // URLs by design, whatever was captured.
            p.fewestOfTop20 = *std::min_element(captured.begin(), captured.begin() + 20);
            periods.push_back(p);
            std::fill(captured.begin(), captured.end(), 0);
            std::fill(counted.begin(), counted.end(), 0);
        }
    }
    for (const Period& p : periods) {
        std::cout << "period ending at " << p.endSecond << " s: estimate " << p.estimate
                  << ", paths " << p.paths << ", captured " << p.captured << ", top URL captured "
                  << p.topCaptured << ", fewest captured of the top 20 " << p.fewestOfTop20
                  << '\n';
    }
    const EntrySharedPtr top = controller.result().getNotifyResult(urlKey(0).hash).entry;
    std::cout << "top URL exponent " << top->exponent() << " of " << top->count()
              << ", rest exponent " << controller.restEntry()->exponent() << '\n';

    // Four closes within 215 s with 61 s between them mean that the first comes at 32 s at the
    // latest, since 32 + 3 * 61 = 215. This is tighter than the limit of 40 below.
    ASSERT_EQ(periods.size(), 4u);
    EXPECT_GE(periods[0].endSecond, 20);
    EXPECT_LE(periods[0].endSecond, 40) << "the first period ends early";
    for (std::size_t i = 1; i < periods.size(); ++i) {
        EXPECT_EQ(periods[i].endSecond - periods[i - 1].endSecond, 61);
    }
    // From the first regular period on the adaption holds the captured paths near the
    // threshold of 1000 (the warm-up before the first period lags the rising count).
    for (std::size_t i = 1; i < periods.size(); ++i) {
        // A regular period sees 61 * 10,000 = 610,000 paths, so about 1000 captured ones are
        // roughly one in 610.
        EXPECT_GE(periods[i].captured, 900u) << i;
        EXPECT_LE(periods[i].captured, 1300u) << i;
        EXPECT_GE(periods[i].estimate, 1000u) << i;
        EXPECT_LE(periods[i].estimate, 1300u) << i;
        EXPECT_GT(periods[i].fewestOfTop20, 10u) << "the top URLs keep being captured";
    }
    // The top URL has about 17 % of the traffic, some 104,000 paths in a regular period, so it
    // needs a high exponent. The check accepts 9 to 14.
    EXPECT_GE(top->exponent(), 9u);
    EXPECT_LT(top->exponent(), 15u);
}

// Tracing threads notify and decide while the sender thread applies settings and closes
// periods (with emergency sampling changing the thresholds and the fixed exponent).
TEST_F(SamplingSimulationTest, NotifyRacesRefresh)
{
    config.setBoolean("correlation.experimental.enableEmergencySampling", true, PRIORITY, false);
    config.setBoolean("correlation.experimental.enableFixedUrlBasedSampling", true, PRIORITY,
                      false);
    config.setBoolean("debugLogAdaptiveSamplingNative", true, PRIORITY, false);
    // The options are set first, then the core is told of the change, and only then does the
    // controller take its settings from the core.
    core->onRuntimeConfigUpdate(std::nullopt);
    clockNanos = 1000 * SECOND;
    SamplingController controller(std::make_shared<SamplingControllerKey>(2), &manualClock);
    controller.applySettings(*core);

    constexpr int THREADS = 4;
    constexpr int PATHS_PER_THREAD = 20000;
    // Shared by both rounds and counted instead of asserted, because a fatal assertion in a worker
    // would only leave that thread's function.
    std::atomic<int> empty{0};
    // One round: tracing threads against the sender thread, and with `resets` against the
    // configuration thread's resets too.
    const auto round = [&](bool resets) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Each thread owns a generator with its own first seed, so the streams differ and
                // no lock or sharing disturbs the race.
                basics::random::Generator generator(static_cast<std::uint64_t>(t) + 1, 7, 9, 11);
                for (int i = 0; i < PATHS_PER_THREAD; ++i) {
                    SamplingKey key = urlKey(generator.nextBelow(3000));
                    // Three of seven paths use a rule key, one of them with the ignore factor; the
                    // other four keep the random key out of 3000 URLs.
                    switch (i % 7) {
                    case 0:
                        key = SamplingKey::forRule(77, 3, SamplingKey::URL_RULE, 1);
                        break;
                    case 1:
                        key = SamplingKey::forRule(78, 2, SamplingKey::RPC_RULE, 0);
                        break;
                    case 2:
                        key = SamplingKey::forRule(79, SamplingKey::IGNORE_FACTOR,
                                                   SamplingKey::URL_RULE, 0);
                        break;
                    default:
                        break;
                    }
                    const NotifyResult result =
                        controller.notify(*core, key, AnalyzerType::WebRequest, "/race");
                    if (!result) {
                        ++empty;
                        continue;
                    }
                    // The decision is negated: the second argument is true when the path was not
                    // sampled.
                    controller.countSampled(result.hash, !result.entry->shouldSample(-1));
                }
            });
        }
        std::thread sender([&] {
            auto& counters = core->state().getData()->counters.values;
            for (int n = 0; !stop.load(); ++n) {
                counters[CorrelationState::PATHS] += 1000;
                // Skipped nodes come in waves: rounds 0 to 2 add 100 each, rounds 3 to 5 nothing,
                // rounds 6 to 8 add 100 again. Against 1000 paths a round, the skipped share
                // swings between load and calm.
                counters[CorrelationState::SKIPPED_NODE_POOL] += (n / 3) % 2 == 0 ? 100 : 0;
                // Every fifth round switches the fixed exponent: 2 at n = 0, -1 at n = 5, 2 again
                // at n = 10.
                if (n % 5 == 0) {
                    core->onRuntimeConfigUpdate(
                        n % 10 == 0 ? R"({"samplingConfiguration":{"fixedAgentExponent":2}})"
                                    : R"({"samplingConfiguration":{"fixedAgentExponent":-1}})");
                }
                // Time jumps while the tracing threads are inside notify(). Six rounds make 66 s,
                // more than the 61 s of a regular period in the test above, so periods close
                // often.
                clockNanos += 11 * SECOND;
                controller.applySettings(*core);
                controller.refresh(*core, true);
                core->defaultSamplingController().applySettings(*core);
                std::this_thread::yield();
            }
        });
        std::thread configuration([&] {
            // Without resets the loop ends at once, but the thread is still started and joined, so
            // both rounds share one shutdown path.
            for (int n = 0; resets && !stop.load(); ++n) {
                if (n % 64 == 0) {
                    controller.reset();
                }
                std::this_thread::yield();
            }
        });
        for (std::thread& thread : threads) {
            thread.join();
        }
        // Set only after the tracing threads have finished, so refreshes go on for as long as
        // paths arrive. Both remaining threads must be joined before the round returns, since they
        // use its local flag.
        stop = true;
        sender.join();
        configuration.join();
    };
    round(false);
    EXPECT_EQ(empty.load(), 0);
    // 4 * 20,000 = 80,000 path starts must survive all the closed periods. This is checked only
    // after the round without resets.
    EXPECT_EQ(controller.overallCount(), std::uint64_t{THREADS} * PATHS_PER_THREAD)
        << "no path start lost";
    // Proves that at least one period was closed, so the round really set refreshes against
    // notifications.
    EXPECT_GT(core->state().getData()->counters.values[CorrelationState::SAMPLING_CYCLES].load(),
              0);
    // With resets running, only the weaker promise is checked: each notification still gets an
    // entry.
    round(true);
    EXPECT_EQ(empty.load(), 0);
}

} // namespace samplingsimulationtest
