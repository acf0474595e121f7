#include <osmetrics/Aggregator.h>
#include <osmetrics/WorkerCoreProcessMetrics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace osmetricsaggregatortest {

using namespace std::chrono_literals;
using Metrics = osmetrics::WorkerCoreProcessMetrics;
using WorkerAggregator = osmetrics::Aggregator<Metrics, std::chrono::nanoseconds>;

/// A worker's contribution: its token is its CPU time; the page faults carry a marker (a
/// power of ten per contribution), so that a sum shows which contributions it holds.
struct Contribute {
    unsigned int id;
    std::int64_t token;
    std::uint64_t marker;
};

/// An aggregation at `now` and what it must give (no result when `total` is empty).
struct Aggregate {
    std::int64_t now;
    std::optional<std::uint64_t> total;
    std::uint64_t active = 0;
    std::uint64_t markersTotal = 0;
    std::uint64_t markersActive = 0;
};

Aggregate noResult(std::int64_t now)
{
    return {now, std::nullopt, 0, 0, 0};
}

using Step = std::variant<Contribute, Aggregate>;

struct Case {
    const char* name;
    std::int64_t agingPeriod;
    std::vector<Step> steps;
};

void run(const Case& c)
{
    SCOPED_TRACE(c.name);
    WorkerAggregator aggregator(osmetrics::silentLogger(), std::chrono::nanoseconds(c.agingPeriod));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (const auto* contribution = std::get_if<Contribute>(&c.steps[i])) {
            const std::chrono::nanoseconds token(contribution->token);
            aggregator.contribute(contribution->id, token,
                                  Metrics{token, osapi::Bytes(1), contribution->marker});
            continue;
        }
        const Aggregate& expected = std::get<Aggregate>(c.steps[i]);
        const auto result = aggregator.aggregate(std::chrono::nanoseconds(expected.now));
        ASSERT_EQ(expected.total.has_value(), result.has_value());
        if (!result) {
            continue;
        }
        EXPECT_EQ(*expected.total, result->total());
        EXPECT_EQ(expected.active, result->active());
        EXPECT_EQ(expected.markersTotal, result->metricTotal().pageFaults);
        EXPECT_EQ(expected.markersActive, result->metricActive().pageFaults);
        // Gauges sum the active contributors only.
        EXPECT_EQ(static_cast<long>(expected.active), result->metricActive().workingSetSize.get());
        EXPECT_EQ(expected.active, aggregator.activeContributors().size());
    }
}

TEST(OsMetricsAggregator, Cases)
{
    const std::vector<Case> cases = {
        {"no contribution ever gives no result", 10, {noResult(5), noResult(50)}},
        {"one worker with a growing token",
         10,
         {Contribute{1, 10, 1}, Aggregate{100, 1, 1, 1, 1}, Contribute{1, 20, 10},
          Aggregate{105, 1, 1, 10, 10}}},
        {"a silent worker stays active up to the aging boundary, then only counts in the total",
         10,
         {Contribute{1, 10, 1}, Aggregate{100, 1, 1, 1, 1}, Aggregate{110, 1, 1, 1, 1},
          Aggregate{111, 1, 0, 1, 0},
          // Once one left, a result comes also without any active contributor.
          Aggregate{500, 1, 0, 1, 0}}},
        {"a worker that stops while another goes on",
         10,
         {Contribute{1, 10, 1}, Contribute{2, 10, 10}, Aggregate{100, 2, 2, 11, 11},
          Contribute{2, 20, 100}, Aggregate{105, 2, 2, 101, 101}, Contribute{2, 30, 1000},
          Aggregate{111, 2, 1, 1001, 1000}}},
        {"an aging period of 0 never times out",
         0,
         {Contribute{1, 10, 1}, Aggregate{100, 1, 1, 1, 1},
          Aggregate{1'000'000'000'000, 1, 1, 1, 1}}},
        {"a negative aging period never times out",
         -5,
         {Contribute{1, 10, 1}, Aggregate{100, 1, 1, 1, 1}, Aggregate{1'000'000, 1, 1, 1, 1}}},
        {"a token that falls between aggregations: the old process moves to the totals",
         10,
         {Contribute{1, 50, 1}, Aggregate{100, 1, 1, 1, 1}, Contribute{1, 5, 10},
          Aggregate{105, 2, 1, 11, 10}}},
        {"an id taken over within the period before it was ever active",
         10,
         {Contribute{1, 50, 1}, Contribute{1, 5, 10}, Aggregate{100, 2, 1, 11, 10}}},
        // The active process grew and was then taken over within one period: its newest
        // contribution replaces its older active state in the totals (counted once).
        {"an active process taken over within the period counts once",
         10,
         {Contribute{1, 50, 1}, Aggregate{100, 1, 1, 1, 1}, Contribute{1, 60, 10},
          Contribute{1, 5, 100}, Aggregate{105, 2, 1, 110, 100}}},
        // Three processes on one id: the active one, one that the period began with (its
        // token below the active one's) and its successor; each counts once.
        {"three processes on one id count three times",
         10,
         {Contribute{1, 50, 1}, Aggregate{100, 1, 1, 1, 1}, Contribute{1, 40, 10},
          Contribute{1, 5, 100}, Aggregate{105, 3, 1, 111, 100}}},
        {"a taken-over id keeps counting after the next takeover",
         10,
         {Contribute{1, 50, 1}, Aggregate{100, 1, 1, 1, 1}, Contribute{1, 60, 10},
          Contribute{1, 5, 100}, Aggregate{105, 2, 1, 110, 100}, Contribute{1, 2, 1000},
          Aggregate{108, 3, 1, 1110, 1000}}},
        // A live worker that was silent for longer than the aging period: its cumulative CPU
        // time must not be counted once as a timed-out worker and again as a new one.
        {"a worker back after timing out counts once, with its newer contribution",
         10,
         {Contribute{1, 10, 1}, Contribute{2, 10, 10}, Aggregate{100, 2, 2, 11, 11},
          Contribute{2, 20, 100}, Aggregate{111, 2, 1, 101, 100}, Contribute{1, 30, 1000},
          Contribute{2, 30, 10000}, Aggregate{115, 2, 2, 11000, 11000},
          // It may time out and come back again.
          Contribute{2, 40, 100000}, Aggregate{126, 2, 1, 101000, 100000},
          Contribute{1, 50, 1000000}, Aggregate{130, 2, 2, 1100000, 1100000}}},
        {"a timed-out id taken over by a new process keeps the old one in the totals",
         10,
         {Contribute{1, 50, 1}, Aggregate{100, 1, 1, 1, 1}, Aggregate{111, 1, 0, 1, 0},
          Contribute{1, 5, 10}, Aggregate{120, 2, 1, 11, 10},
          // The new process is then an ordinary active contributor.
          Contribute{1, 6, 100}, Aggregate{125, 2, 1, 101, 100}}},
        {"a timed-out worker back and taken over within one period counts once",
         10,
         {Contribute{1, 10, 1}, Aggregate{100, 1, 1, 1, 1}, Aggregate{111, 1, 0, 1, 0},
          Contribute{1, 20, 10}, Contribute{1, 5, 100}, Aggregate{120, 2, 1, 110, 100}}},
        {"a timed-out id taken over twice within one period counts three processes",
         10,
         {Contribute{1, 50, 1}, Aggregate{100, 1, 1, 1, 1}, Aggregate{111, 1, 0, 1, 0},
          Contribute{1, 20, 10}, Contribute{1, 5, 100}, Aggregate{120, 3, 1, 111, 100}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST(OsMetricsAggregator, TimedOutWorkersBeyondTheKeptNumberStayInTheTotals)
{
    // One more worker times out than are kept apart for their return: the one silent longest
    // is then taken for ended, which must neither drop it from the totals nor count it twice.
    constexpr std::uint64_t WORKERS = WorkerAggregator::MAX_TIMED_OUT_CONTRIBUTORS + 1;
    WorkerAggregator aggregator(osmetrics::silentLogger(), 10ns);
    for (unsigned int id = 1; id <= WORKERS; ++id) {
        aggregator.contribute(id, 10ns, Metrics{10ns, osapi::Bytes(1), 1});
        // Each worker is last seen one tick after the one before.
        aggregator.aggregate(std::chrono::nanoseconds(100 + id));
    }
    auto result = aggregator.aggregate(std::chrono::nanoseconds(100 + WORKERS + 11));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(WORKERS, result->total());
    EXPECT_EQ(0U, result->active());
    EXPECT_EQ(WORKERS, result->metricTotal().pageFaults);

    // All come back: only the evicted first one counts twice.
    for (unsigned int id = 1; id <= WORKERS; ++id) {
        aggregator.contribute(id, 20ns, Metrics{20ns, osapi::Bytes(1), 2});
    }
    result = aggregator.aggregate(std::chrono::nanoseconds(100 + WORKERS + 12));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(WORKERS + 1, result->total());
    EXPECT_EQ(WORKERS, result->active());
    EXPECT_EQ(2 * WORKERS + 1, result->metricTotal().pageFaults);
}

TEST(OsMetricsAggregator, ContributionsFromManyThreadsWhileAggregating)
{
    constexpr unsigned int THREADS = 4;
    constexpr unsigned int IDS_PER_THREAD = 8;
    constexpr std::int64_t ROUNDS = 300;
    WorkerAggregator aggregator(osmetrics::silentLogger(), 0ns);
    std::atomic<bool> done{false};
    std::thread aggregating([&] {
        std::int64_t now = 0;
        while (!done.load()) {
            aggregator.aggregate(std::chrono::nanoseconds(++now));
        }
    });
    std::vector<std::thread> workers;
    for (unsigned int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&aggregator, t] {
            for (std::int64_t round = 1; round <= ROUNDS; ++round) {
                for (unsigned int i = 0; i < IDS_PER_THREAD; ++i) {
                    const std::chrono::nanoseconds token(round);
                    aggregator.contribute(t * IDS_PER_THREAD + i, token,
                                          Metrics{token, osapi::Bytes(1), 1});
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    done.store(true);
    aggregating.join();
    const auto result = aggregator.aggregate(1'000'000ns);
    ASSERT_TRUE(result.has_value());
    // Tokens only grew: nobody left, and every id counts once with its last CPU time.
    EXPECT_EQ(THREADS * IDS_PER_THREAD, result->total());
    EXPECT_EQ(THREADS * IDS_PER_THREAD, result->active());
    EXPECT_EQ(std::chrono::nanoseconds(ROUNDS * THREADS * IDS_PER_THREAD),
              result->metricTotal().cpuTimeTotal);
}

} // namespace osmetricsaggregatortest
