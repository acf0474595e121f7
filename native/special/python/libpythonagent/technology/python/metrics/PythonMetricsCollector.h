#pragma once

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/metrics/PythonMetrics.h>

#include <basics/logging/DebugLogger.h>
#include <gsl/gsl.h>
#include <util/RuntimeProperty.h>
#include <util/SpinLock.h>

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace technology::python::metrics {

/// A thread-safe store between the threads that deliver Python measurements and the periodic
/// readers that report them: one bounded FIFO per kind (GC, heap, threads) of at most CAPACITY
/// measurements, the oldest overwritten when full, all handed out and the storage released at
/// each read. A rule given at construction decides at every store whether the kind may be kept.
class PythonMetricsCollector {
public:
    static constexpr std::size_t CAPACITY = 100;

    /// Called with the kind's disable switch; true when the measurement may be stored.
    using Predicate = std::function<bool(bool disabled)>;

    PythonMetricsCollector(std::string name, util::Log* log,
                           gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
                           Predicate predicate);

    PythonMetricsCollector(const PythonMetricsCollector&) = delete;
    PythonMetricsCollector& operator=(const PythonMetricsCollector&) = delete;

    void storeGcMetrics(PythonGcMeasurement measurement);
    void storeHeapMetrics(PythonHeapMeasurement measurement);
    void storeThreadMetrics(PythonThreadMeasurement measurement);

    /// The kind's measurements, oldest first; the kind's buffer is empty afterwards.
    std::vector<PythonGcMeasurement> getGcMetrics();
    std::vector<PythonHeapMeasurement> getHeapMetrics();
    std::vector<PythonThreadMeasurement> getThreadMetrics();

    const std::string& getName() const noexcept { return m_name; }

    // Fork: the spin lock is taken in prepareFork and released in either process after it, so a
    // store or read on another thread can never leave it held (or a buffer half-written) in the
    // child. Call prepareFork before the log's own fork handling takes the log's mutex; nothing
    // here logs while holding the lock.
    void prepareFork() noexcept;
    void afterForkInParent() noexcept;
    void afterForkInChild() noexcept;

private:
    template <typename Measurement>
    using Buffer = boost::circular_buffer_space_optimized<Measurement>;

    template <typename Measurement>
    void store(const char* function, const util::RuntimeBooleanProperty& disabled,
               Buffer<Measurement>& buffer, Measurement&& measurement);
    template <typename Measurement>
    std::vector<Measurement> drain(const char* function, Buffer<Measurement>& buffer);

    std::string m_name;
    basics::logging::DebugLogger<util::RuntimeProperty<bool>> m_debugLog;
    gsl::not_null<std::shared_ptr<PythonAgentFlags>> m_flags;
    Predicate m_predicate;
    util::SpinLock m_lock;
    Buffer<PythonGcMeasurement> m_gcBuffer;
    Buffer<PythonThreadMeasurement> m_threadBuffer;
    Buffer<PythonHeapMeasurement> m_heapBuffer;
};

/// The rule of the collector "VornV2": the agent has a VornV2 module, the property
/// optionEnableVornV2ModuleNative is on, the kind is not disabled and the agent's capabilities
/// include Metrics_TechSpecific. Everything is evaluated again at each store.
PythonMetricsCollector::Predicate makeVornV2Predicate(std::function<bool()> hasVornV2Module,
                                                      util::RuntimeBooleanProperty vornV2Enabled,
                                                      std::function<std::uint16_t()> capabilities);

/// The rule of the collector "TimeSeriesV3": the agent talks the server protocol (fixed when the
/// agent is built), the kind is not disabled and the capabilities include Metrics_TechSpecific.
PythonMetricsCollector::Predicate
makeTimeSeriesV3Predicate(bool usesServerProtocol, std::function<std::uint16_t()> capabilities);

} // namespace technology::python::metrics
