/*
 * Drains a PythonMetricsCollector once per measuring cycle, merges the measurements of all
 * reporting processes and books the result into fixed time series. configure creates the series
 * and stores their handles; measure then handles GC, heap and threads in turn, each by draining
 * its buffer, contributing per process id to its own aggregator and booking the aggregate at the
 * latest measurement time. m_measureMutex covers a whole cycle, and the fork hooks take it
 * together with the aggregators' locks so that a fork cannot fall into the middle of one.
 */
#include <technology/python/metrics/PythonTimeseriesModule.h>

#include <technology/python/metrics/PythonMetricsCollector.h>

#include <agent/TimeseriesId.h>
#include <agent/metrics/AggregationType.h>
#include <agent/metrics/MetricsDispatcher.h>
#include <osapi/IClock.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <osmetrics/Logging.h>

#include <util/Log.h>
#include <util/detail/PrettyFunction.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace technology::python::metrics {

namespace {

using agent::TimeseriesId;
using agent::metrics::AggregationType;

/// The GC series in booking order: generation by generation, each with count, collected,
/// uncollectable and time.
struct GcSeries {
    std::int32_t id;
    std::int32_t aggregationType;
};
// The position is the key: generation * 4 + field, with fields in the order count, collected,
// uncollectable, time. Uncollectable objects of generation 1 are thus at 1 * 4 + 2 = 6. measureGc
// computes the same index, so reordering rows here without changing it would book values into the
// wrong series.
constexpr std::array<GcSeries, 12> GC_SERIES = {{
    {TimeseriesId::PYTHON_GC_COLLECTION_GEN0, AggregationType::MAX},
    {TimeseriesId::PYTHON_GC_COLLECTED_GEN0, AggregationType::SUM},
    {TimeseriesId::PYTHON_GC_UNCOLLECTABLE_GEN0, AggregationType::SUM},
    {TimeseriesId::PYTHON_GC_COLLECTION_TIME_GEN0, AggregationType::AVERAGE},
    {TimeseriesId::PYTHON_GC_COLLECTION_GEN1, AggregationType::MAX},
    {TimeseriesId::PYTHON_GC_COLLECTED_GEN1, AggregationType::SUM},
    {TimeseriesId::PYTHON_GC_UNCOLLECTABLE_GEN1, AggregationType::SUM},
    {TimeseriesId::PYTHON_GC_COLLECTION_TIME_GEN1, AggregationType::AVERAGE},
    {TimeseriesId::PYTHON_GC_COLLECTION_GEN2, AggregationType::MAX},
    {TimeseriesId::PYTHON_GC_COLLECTED_GEN2, AggregationType::SUM},
    {TimeseriesId::PYTHON_GC_UNCOLLECTABLE_GEN2, AggregationType::SUM},
    {TimeseriesId::PYTHON_GC_COLLECTION_TIME_GEN2, AggregationType::AVERAGE},
}};

/// Creation order of the series: the table order of the ids (199001 upwards).
constexpr std::array<std::size_t, 12> GC_CREATION_ORDER = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};

// The function-local static is initialised once even when several threads arrive together, so all
// modules without a clock of their own share this instance.
const osapi::clocks::StdChronoSteadyClock& monotonicClock()
{
    // Never destroyed: the metric thread of an agent left running at exit reads it, and a
    // static with a destructor registers an exit handler on the thread that first gets here,
    // which is not the first thread when the agent is initialised off it.
    static const auto* const clock = new osapi::clocks::StdChronoSteadyClock;
    return *clock;
}

void bookValue(const agent::metrics::TimeSeriesObjectHandle& series, std::int64_t latest,
               double value)
{
    // A series without a handle is skipped silently, so the other values of the cycle are still
    // booked.
    if (series != nullptr) {
        // latest is a raw tick count and is wrapped again without conversion, so it has to be in
        // the units of osapi::IClock. The single aggregated value fills all three value fields of
        // the sample.
        series->addSample(
            {osapi::IClock::time_point(osapi::IClock::duration(latest)), value, value, value, true},
            true);
    }
}

/// Contributes the measurements in drain order; the latest of their time points (0 when none
/// is later than 0).
template <typename Aggregator, typename Measurement>
std::int64_t contributeAll(Aggregator& aggregator, const std::vector<Measurement>& measurements)
{
    std::int64_t latest = 0;
    for (const Measurement& measurement : measurements) {
        const auto token = measurement.timePoint.time_since_epoch();
        // Drain order is the order of storing, which need not be time order when several processes
        // report. Time points 30, 50 and 40 give 50, where simply taking the last one would give
        // 40.
        latest = std::max<std::int64_t>(latest, token.count());
        // The pid is the contributor id as an unsigned number.
        aggregator.contribute(static_cast<unsigned int>(measurement.pid),
                              std::chrono::duration_cast<PythonTimeseriesModule::Duration>(token),
                              measurement.metrics);
    }
    return latest;
}

} // namespace

// A null steadyClock selects the shared process-wide clock; a clock passed in is not owned and
// must outlive the module. The collector is not owned either, and must be non-null by the time
// measure runs, because the measuring steps dereference it. The aggregators are built from
// m_debugLogger, so that member has to be initialised before them.
PythonTimeseriesModule::PythonTimeseriesModule(
    util::Log* log, gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
    PythonMetricsCollector* collector, Duration agingPeriod, const osapi::IClock* steadyClock)
    : m_debugLogger(log, flags->debugPythonLogMetrics), m_collector(collector),
      m_steadyClock(steadyClock != nullptr ? steadyClock : &monotonicClock()),
      m_gcAggregator(osmetrics::DebugLogger(m_debugLogger), agingPeriod),
      m_heapAggregator(osmetrics::DebugLogger(m_debugLogger), agingPeriod),
      m_threadAggregator(osmetrics::DebugLogger(m_debugLogger), agingPeriod)
{
}

PythonTimeseriesModule::~PythonTimeseriesModule() = default;

std::unique_ptr<agent::metrics::IMetricsDispatcher>
PythonTimeseriesModule::createMetricsDispatcher()
{
    return std::make_unique<agent::metrics::MetricsDispatcher>("PythonMetricsDispatcher");
}

// The same switch that gates m_debugLogger, so one property governs both.
util::RuntimePropertyDefinition<bool> PythonTimeseriesModule::getDebugLogProperty() const
{
    return flags::debugPythonLogMetrics;
}

bool PythonTimeseriesModule::configure(agent::metrics::MetricsDispatcherOptions& /*options*/)
{
    osmetrics::debugLine(m_debugLogger, "{}", util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    agent::metrics::IMetricsDispatcher& dispatcher = *getMetricsDispatcher();
    const auto make = [&](std::int32_t id, std::int32_t aggregationType) {
        agent::metrics::TimeSeriesObject::Options options(id, entityId());
        options.reportingPeriods = 1;
        options.aggregationType = aggregationType;
        return dispatcher.addTimeSeries(options);
    };
    // Creation order and storage order differ: the loop visits 0, 4, 8, 1 and so on, creating the
    // counts of all three generations first, but each handle is stored at its table index. The
    // third series created is therefore the generation 2 count in slot 8, where measureGc looks
    // for it.
    for (const std::size_t index : GC_CREATION_ORDER) {
        m_gcTimeseries[index] = make(GC_SERIES[index].id, GC_SERIES[index].aggregationType);
    }
    m_heapTimeseries = make(TimeseriesId::PYTHON_HEAP_ALLOCATED_BLOCKS, AggregationType::SUM);
    m_threadTimeseries = make(TimeseriesId::PYTHON_ACTIVE_THREADS, AggregationType::AVERAGE);
    return true;
}

// Both time arguments are unused: samples carry the time of the newest measurement, and
// aggregation asks the steady clock.
void PythonTimeseriesModule::measure(osapi::IClock::time_point /*now*/,
                                     osapi::IClock::duration /*elapsed*/)
{
    // Held across all three kinds, so prepareFork waits for a running cycle to finish completely
    // instead of stopping between two kinds.
    const std::lock_guard lock(m_measureMutex);
    measureGc();
    measureHeap();
    measureThreads();
}

PythonTimeseriesModule::Duration PythonTimeseriesModule::steadyNow() const
{
    return std::chrono::duration_cast<Duration>(m_steadyClock->now().time_since_epoch());
}

void PythonTimeseriesModule::measureGc()
{
    // The function name is taken here because inside aggregateKind it would be that of the
    // template. The buffer is drained while the arguments are evaluated, so the measurements have
    // left the collector whatever aggregateKind does with them.
    aggregateKind(util::detail::shortFunctionName(__PRETTY_FUNCTION__), "GC", m_gcAggregator,
                  m_collector->getGcMetrics(), [this](const auto& result, std::int64_t latest) {
                      // Counters of processes that left stay in the total, so that the sums
                      // never fall.
                      const PythonGcMetrics& total = result.metricTotal();
                      for (std::size_t generation = 0; generation < 3; ++generation) {
                          // The fields must be in the column order of GC_SERIES. For generation 2,
                          // field 1 is collectedObjects and goes to slot 2 * 4 + 1 = 9, the
                          // PYTHON_GC_COLLECTED_GEN2 series.
                          const std::array<std::uint64_t, 4> values = {
                              total.collectionCount[generation], total.collectedObjects[generation],
                              total.uncollectableObjects[generation],
                              total.collectionTimeMs[generation]};
                          for (std::size_t field = 0; field < values.size(); ++field) {
                              bookValue(m_gcTimeseries[generation * 4 + field], latest,
                                        static_cast<double>(values[field]));
                          }
                      }
                  });
}

void PythonTimeseriesModule::measureHeap()
{
    aggregateKind(util::detail::shortFunctionName(__PRETTY_FUNCTION__), "heap", m_heapAggregator,
                  m_collector->getHeapMetrics(), [this](const auto& result, std::int64_t latest) {
                      // Uses metricActive, unlike the GC totals: allocated blocks are a current
                      // level, and adding those of processes that have left would overstate it.
                      // The thread count below follows the same rule.
                      bookValue(m_heapTimeseries, latest,
                                static_cast<double>(result.metricActive().allocatedBlocks));
                  });
}

void PythonTimeseriesModule::measureThreads()
{
    aggregateKind(util::detail::shortFunctionName(__PRETTY_FUNCTION__), "thread",
                  m_threadAggregator, m_collector->getThreadMetrics(),
                  [this](const auto& result, std::int64_t latest) {
                      bookValue(m_threadTimeseries, latest,
                                static_cast<double>(result.metricActive().active));
                  });
}

// Shared path of the three kinds. Contributions have to precede aggregate so that this cycle's
// measurements are part of the result, and the callback alone knows which series receive it.
template <typename Aggregator, typename Measurement, typename Book>
void PythonTimeseriesModule::aggregateKind(std::string_view function, const char* kind,
                                           Aggregator& aggregator,
                                           const std::vector<Measurement>& measurements,
                                           Book&& book)
{
    // A cycle without measurements of the kind neither aggregates nor books it.
    if (measurements.empty()) {
        return;
    }
    osmetrics::debugLine(m_debugLogger, "{}: Writing {} {} timeseries", function,
                         measurements.size(), kind);
    const std::int64_t latest = contributeAll(aggregator, measurements);
    // aggregate may yield no result; then nothing is booked for this cycle, although the
    // measurements have already been drained.
    if (const auto result = aggregator.aggregate(steadyNow())) {
        book(*result, latest);
    }
}

// The mutex comes first, matching measure, which holds it while using the aggregators; the
// opposite order could deadlock with a running cycle. For the same reason the collector's own
// prepareFork must come after this one: measure drains the collector, and so needs its spin lock,
// while holding m_measureMutex.
void PythonTimeseriesModule::prepareFork() noexcept
{
    m_measureMutex.lock();
    m_gcAggregator.prepareFork();
    m_heapAggregator.prepareFork();
    m_threadAggregator.prepareFork();
}

// Releases in the reverse order of prepareFork, with the mutex last, so no new cycle can start
// while an aggregator is still locked.
void PythonTimeseriesModule::afterForkInParent() noexcept
{
    m_threadAggregator.afterFork();
    m_heapAggregator.afterFork();
    m_gcAggregator.afterFork();
    m_measureMutex.unlock();
}

void PythonTimeseriesModule::afterForkInChild() noexcept
{
    // The forking thread took the locks in prepareFork; the child's only thread releases them.
    m_threadAggregator.afterFork();
    // A lock left out here would stay held in the child for good, since no other thread exists
    // there to release it, and the child's next measure would block. Any lock added to prepareFork
    // therefore needs its release in both hooks.
    m_heapAggregator.afterFork();
    m_gcAggregator.afterFork();
    m_measureMutex.unlock();
}

} // namespace technology::python::metrics
