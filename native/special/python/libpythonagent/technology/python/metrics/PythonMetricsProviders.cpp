/*
 * Turns drained Python measurements into gauge lines for three providers: garbage collection, heap
 * and threads. At a sampling, addPayloads takes the pending measurements of its kind out of the
 * shared PythonMetricsCollector and adds their values, keyed by process id, to the provider's
 * metric families. composeMetrics and composeMetadata then write those families as text, while
 * clearPayloads and reset are passed on to them. Draining empties the collector's buffer for that
 * kind, so a measurement reaches a provider once and a second reader of the same collector would
 * take values away from it.
 */
#include <technology/python/metrics/PythonMetricsProviders.h>

#include <technology/python/metrics/PythonMetricsCollector.h>

#include <agent/IAgentModule.h>
#include <osmetrics/Logging.h>
#include <vornv2/Metadata.h>
#include <vornv2/VornV2Options.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/detail/PrettyFunction.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace technology::python::metrics {

namespace {

// Indexed by generation number, so the order must follow the counter arrays in PythonGcMetrics,
// and the array must be at least as long as they are, because addPayloads indexes it without a
// bounds check.
constexpr std::array<const char*, 3> GENERATION_LABELS = {"gen0", "gen1", "gen2"};
constexpr std::string_view PID_DIMENSION = "process.pid";
constexpr std::string_view GENERATION_DIMENSION = "python.gc.generation";

/// The drained measurements, logged and booked one by one in drain order.
template <typename Measurement, typename Book>
util::Result bookMeasurements(const osmetrics::DebugLogger& debug, const char* prettyFunction,
                              const std::vector<Measurement>& measurements, Book&& book)
{
    // The caller passes its own __PRETTY_FUNCTION__, because taken here it would name this
    // template instead of the provider method that is logging.
    const std::string_view function = util::detail::shortFunctionName(prettyFunction);
    // Nothing pending gives the same default Result as a completed booking, so callers cannot tell
    // an idle interval from a busy one by the return value.
    if (measurements.empty()) {
        osmetrics::debugLine(debug, "{}: No metrics collected", function);
        return {};
    }
    osmetrics::debugLine(debug, "{}: Writing {} metrics", function, measurements.size());
    for (const Measurement& measurement : measurements) {
        // Logged before the callback decides, so a measurement whose values are all zero still
        // shows up here and in the count above although the GC and heap callbacks then book
        // nothing for it.
        osmetrics::debugLine(debug, "{}: Booking metric {}", function, measurement);
        book(measurement);
    }
    return {};
}

// Works on a copy of the family's metadata, since unit and displayName change the object they are
// called on and the callers are const methods whose families must stay as they are.
void appendMetadata(agent::vornv2::Provider::LineOutput out, const ::vornv2::Metadata& base,
                    std::string_view unit, std::string_view displayName)
{
    ::vornv2::Metadata metadata = base;
    metadata.unit(unit).displayName(displayName);
    fmt::format_to(out, "{}", metadata);
}

} // namespace

// The flags are only read here, to bind the debug switch to the logger, and are not kept. The
// collector and the runtime configuration are held by reference, so both must outlive the
// provider.
PythonMetricsProvider::PythonMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                                             gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                                             PythonMetricsCollector& collector)
    : ProcessMetricsProvider(agent), m_debugLogger(agent->getLog(), flags->debugPythonLogMetrics),
      m_runtimeConfig(agent->getRuntimeConfig()), m_collector(collector)
{
}

// Derived constructors call this while initialising their families. That works because the base
// class, and with it m_runtimeConfig, is fully constructed before any derived member. Each call
// makes a separate options object, so families do not share one.
std::shared_ptr<::vornv2::VornV2Options> PythonMetricsProvider::metricOptions() const
{
    return std::make_shared<::vornv2::VornV2Options>(m_runtimeConfig);
}

// The dimension names are positional: process id first, generation second. addPayloads must pass
// its key values in that same order, otherwise values would appear under the wrong dimension. The
// four families differ only in their metric key.
PythonGcMetricsProvider::PythonGcMetricsProvider(
    gsl::not_null<agent::IAgentModule*> agent,
    gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags, PythonMetricsCollector& collector)
    : PythonMetricsProvider(agent, std::move(flags), collector),
      m_collectionCount(log(), metricOptions(), ::vornv2::Type::gauge,
                        "zq.runtime.python.gc.collection_count",
                        {PID_DIMENSION, GENERATION_DIMENSION}),
      m_collectedObjects(log(), metricOptions(), ::vornv2::Type::gauge,
                         "zq.runtime.python.gc.collected_objects",
                         {PID_DIMENSION, GENERATION_DIMENSION}),
      m_uncollectableObjects(log(), metricOptions(), ::vornv2::Type::gauge,
                             "zq.runtime.python.gc.uncollectable_objects",
                             {PID_DIMENSION, GENERATION_DIMENSION}),
      m_collectionTime(log(), metricOptions(), ::vornv2::Type::gauge,
                       "zq.runtime.python.gc.collection_time",
                       {PID_DIMENSION, GENERATION_DIMENSION})
{
}

util::Result PythonGcMetricsProvider::addPayloads(const agent::vornv2::Interval& /*interval*/,
                                                  const osapi::Info& /*info*/)
{
    // The vector returned by getGcMetrics is a temporary that lives until this whole expression
    // ends, so the references the callback receives stay valid throughout the booking.
    return bookMeasurements(
        debugLogger(), __PRETTY_FUNCTION__, collector().getGcMetrics(),
        [this](const PythonGcMeasurement& measurement) {
            const PythonGcMetrics& gc = measurement.metrics;
            // Pairs each family with the counter array that feeds it, so one loop serves all four.
            // A new counter needs an entry here and also in the lists of clearPayloads, reset,
            // composeMetrics and composeMetadata.
            const std::pair<PythonGcMetricFamily*, const std::array<std::uint64_t, 3>*> fields[] = {
                {&m_collectionCount, &gc.collectionCount},
                {&m_collectedObjects, &gc.collectedObjects},
                {&m_uncollectableObjects, &gc.uncollectableObjects},
                {&m_collectionTime, &gc.collectionTimeMs}};
            for (const auto& [family, counters] : fields) {
                for (std::size_t generation = 0; generation < counters->size(); ++generation) {
                    const std::uint64_t counter = (*counters)[generation];
                    // For example, a collectionCount of {5, 0, 2} from process 42 adds 5.0 under
                    // (42, gen0) and 2.0 under (42, gen2), both at the measurement's own time.
                    // Nothing is added for gen1, so a missing value there means zero, not a lost
                    // measurement.
                    if (counter != 0) {
                        family->add({measurement.pid, GENERATION_LABELS[generation]},
                                    measurement.timePoint, static_cast<double>(counter));
                    }
                }
            }
        });
}

// The families are walked through pointers because they are separate members, not a container. One
// left out of this list would keep its payloads when the others are cleared.
void PythonGcMetricsProvider::clearPayloads()
{
    for (PythonGcMetricFamily* family :
         {&m_collectionCount, &m_collectedObjects, &m_uncollectableObjects, &m_collectionTime}) {
        family->clearPayloads();
    }
}

void PythonGcMetricsProvider::reset()
{
    for (PythonGcMetricFamily* family :
         {&m_collectionCount, &m_collectedObjects, &m_uncollectableObjects, &m_collectionTime}) {
        family->reset();
    }
}

// Writes family by family, so all process and generation combinations of one metric precede the
// next metric. It clears nothing; dropping what was written is left to clearPayloads.
void PythonGcMetricsProvider::composeMetrics(LineOutput out) const
{
    osmetrics::debugLine(debugLogger(), "{}", util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    for (const PythonGcMetricFamily* family :
         {&m_collectionCount, &m_collectedObjects, &m_uncollectableObjects, &m_collectionTime}) {
        family->composeMetrics(out);
    }
}

// Each line starts from the family's own metadata, which keeps it tied to the same metric that
// composeMetrics writes; only unit and display name are supplied here.
void PythonGcMetricsProvider::composeMetadata(LineOutput out) const
{
    appendMetadata(out, m_collectionCount.metadata(), "", "Python GC collections number");
    appendMetadata(out, m_collectedObjects.metadata(), "", "Python GC collected items");
    appendMetadata(out, m_uncollectableObjects.metadata(), "", "Python GC uncollectable items");
    appendMetadata(out, m_collectionTime.metadata(), "us", "Python GC time");
}

PythonHeapMetricsProvider::PythonHeapMetricsProvider(
    gsl::not_null<agent::IAgentModule*> agent,
    gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags, PythonMetricsCollector& collector)
    : PythonMetricsProvider(agent, std::move(flags), collector),
      m_allocatedBlocks(log(), metricOptions(), ::vornv2::Type::gauge,
                        "zq.runtime.python.heap.allocated_blocks", {PID_DIMENSION})
{
}

util::Result PythonHeapMetricsProvider::addPayloads(const agent::vornv2::Interval& /*interval*/,
                                                    const osapi::Info& /*info*/)
{
    return bookMeasurements(debugLogger(), __PRETTY_FUNCTION__, collector().getHeapMetrics(),
                            [this](const PythonHeapMeasurement& measurement) {
                                const std::uint64_t blocks = measurement.metrics.allocatedBlocks;
                                // As with the GC counters, a zero leaves no trace: measurements of
                                // 120 and then 0 blocks from one process add only the 120, and the
                                // later time point gets no value.
                                if (blocks != 0) {
                                    m_allocatedBlocks.add({measurement.pid}, measurement.timePoint,
                                                          static_cast<double>(blocks));
                                }
                            });
}

void PythonHeapMetricsProvider::composeMetrics(LineOutput out) const
{
    osmetrics::debugLine(debugLogger(), "{}", util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    m_allocatedBlocks.composeMetrics(out);
}

void PythonHeapMetricsProvider::composeMetadata(LineOutput out) const
{
    appendMetadata(out, m_allocatedBlocks.metadata(), "",
                   "Number of memory blocks allocated by Python");
}

PythonThreadMetricsProvider::PythonThreadMetricsProvider(
    gsl::not_null<agent::IAgentModule*> agent,
    gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags, PythonMetricsCollector& collector)
    : PythonMetricsProvider(agent, std::move(flags), collector),
      m_threads(log(), metricOptions(), ::vornv2::Type::gauge, "zq.runtime.python.threads",
                {PID_DIMENSION})
{
}

util::Result PythonThreadMetricsProvider::addPayloads(const agent::vornv2::Interval& /*interval*/,
                                                      const osapi::Info& /*info*/)
{
    // Unlike the other two kinds, no active thread is a value worth a line.
    return bookMeasurements(debugLogger(), __PRETTY_FUNCTION__, collector().getThreadMetrics(),
                            [this](const PythonThreadMeasurement& measurement) {
                                // There is deliberately no zero check in this callback: a
                                // measurement with active equal to 0 adds 0.0 at its time point,
                                // which lets a series drop to zero rather than break off.
                                m_threads.add({measurement.pid}, measurement.timePoint,
                                              static_cast<double>(measurement.metrics.active));
                            });
}

void PythonThreadMetricsProvider::composeMetrics(LineOutput out) const
{
    osmetrics::debugLine(debugLogger(), "{}", util::detail::shortFunctionName(__PRETTY_FUNCTION__));
    m_threads.composeMetrics(out);
}

void PythonThreadMetricsProvider::composeMetadata(LineOutput out) const
{
    appendMetadata(out, m_threads.metadata(), "", "Number of active Python threads");
}

// The caller owns the returned provider but not the collector it refers to, so the provider has to
// be destroyed before the collector.
std::unique_ptr<agent::vornv2::Provider>
createPythonGcMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                              gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                              PythonMetricsCollector& collector)
{
    return std::make_unique<PythonGcMetricsProvider>(agent, std::move(flags), collector);
}

std::unique_ptr<agent::vornv2::Provider>
createPythonHeapMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                                gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                                PythonMetricsCollector& collector)
{
    return std::make_unique<PythonHeapMetricsProvider>(agent, std::move(flags), collector);
}

std::unique_ptr<agent::vornv2::Provider>
createPythonThreadMetricsProvider(gsl::not_null<agent::IAgentModule*> agent,
                                  gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                                  PythonMetricsCollector& collector)
{
    return std::make_unique<PythonThreadMetricsProvider>(agent, std::move(flags), collector);
}

} // namespace technology::python::metrics
