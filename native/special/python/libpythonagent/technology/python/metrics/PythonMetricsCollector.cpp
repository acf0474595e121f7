#include <technology/python/metrics/PythonMetricsCollector.h>

#include <agent/AgentCapability.h>
#include <util/Log.h>
#include <util/detail/PrettyFunction.h>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace technology::python::metrics {

namespace {

// Minimum capacity 0: an empty buffer holds no storage. (The control type is the same for the
// three kinds.)
const boost::circular_buffer_space_optimized<PythonGcMeasurement>::capacity_type
    kPythonMetricsBufferCapacity(PythonMetricsCollector::CAPACITY, 0);

bool allowsTechnologyMetrics(std::uint16_t capabilities) noexcept
{
    return (capabilities & agent::capabilityBit(agent::AgentCapability::Metrics_TechSpecific)) != 0;
}

} // namespace

PythonMetricsCollector::PythonMetricsCollector(
    std::string name, util::Log* log, gsl::not_null<std::shared_ptr<PythonAgentFlags>> flags,
    Predicate predicate)
    : m_name(std::move(name)), m_debugLog(log, flags->debugPythonLogMetrics),
      m_flags(std::move(flags)), m_predicate(std::move(predicate)),
      m_gcBuffer(kPythonMetricsBufferCapacity), m_threadBuffer(kPythonMetricsBufferCapacity),
      m_heapBuffer(kPythonMetricsBufferCapacity)
{
}

template <typename Measurement>
void PythonMetricsCollector::store(const char* function,
                                   const util::RuntimeBooleanProperty& disabled,
                                   Buffer<Measurement>& buffer, Measurement&& measurement)
{
    util::Log* const log = m_debugLog.getLog();
    const bool logging = util::Log::isLoggable(log, util::Log::LEVEL_DEBUG);
    if (!m_predicate(disabled.get())) {
        if (logging) {
            util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}: disabled",
                                    util::detail::shortFunctionName(function));
        }
        return;
    }
    if (logging) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}[{}]: {}",
                                util::detail::shortFunctionName(function), m_name, measurement);
    }
    std::lock_guard guard(m_lock);
    buffer.push_back(std::move(measurement));
}

template <typename Measurement>
std::vector<Measurement> PythonMetricsCollector::drain(const char* function,
                                                       Buffer<Measurement>& buffer)
{
    std::vector<Measurement> drained;
    {
        std::lock_guard guard(m_lock);
        if (!buffer.empty()) {
            drained.assign(buffer.begin(), buffer.end());
            // A fresh buffer holds no storage: nothing is kept while nobody reports.
            Buffer<Measurement>(kPythonMetricsBufferCapacity).swap(buffer);
        }
    }
    // Logged after the lock is released (the line shows exactly what was taken), so that the
    // spin lock is never held while the log's mutex is awaited.
    util::Log* const log = m_debugLog.getLog();
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}[{}]: [{}]",
                                util::detail::shortFunctionName(function), m_name,
                                fmt::join(drained, ", "));
    }
    return drained;
}

void PythonMetricsCollector::storeGcMetrics(PythonGcMeasurement measurement)
{
    store(__PRETTY_FUNCTION__, m_flags->debugPythonDisableGcMetrics, m_gcBuffer,
          std::move(measurement));
}

void PythonMetricsCollector::storeHeapMetrics(PythonHeapMeasurement measurement)
{
    store(__PRETTY_FUNCTION__, m_flags->debugPythonDisableHeapMetrics, m_heapBuffer,
          std::move(measurement));
}

void PythonMetricsCollector::storeThreadMetrics(PythonThreadMeasurement measurement)
{
    store(__PRETTY_FUNCTION__, m_flags->debugPythonDisableThreadMetrics, m_threadBuffer,
          std::move(measurement));
}

std::vector<PythonGcMeasurement> PythonMetricsCollector::getGcMetrics()
{
    return drain(__PRETTY_FUNCTION__, m_gcBuffer);
}

std::vector<PythonHeapMeasurement> PythonMetricsCollector::getHeapMetrics()
{
    return drain(__PRETTY_FUNCTION__, m_heapBuffer);
}

std::vector<PythonThreadMeasurement> PythonMetricsCollector::getThreadMetrics()
{
    return drain(__PRETTY_FUNCTION__, m_threadBuffer);
}

void PythonMetricsCollector::prepareFork() noexcept
{
    m_lock.lock();
}

void PythonMetricsCollector::afterForkInParent() noexcept
{
    m_lock.unlock();
}

void PythonMetricsCollector::afterForkInChild() noexcept
{
    // The forking thread took the lock in prepareFork; the child's only thread releases it.
    m_lock.unlock();
}

PythonMetricsCollector::Predicate makeVornV2Predicate(std::function<bool()> hasVornV2Module,
                                                      util::RuntimeBooleanProperty vornV2Enabled,
                                                      std::function<std::uint16_t()> capabilities)
{
    return [hasVornV2Module = std::move(hasVornV2Module), vornV2Enabled = std::move(vornV2Enabled),
            capabilities = std::move(capabilities)](bool disabled) {
        return hasVornV2Module() && vornV2Enabled.get() && !disabled &&
               allowsTechnologyMetrics(capabilities());
    };
}

PythonMetricsCollector::Predicate
makeTimeSeriesV3Predicate(bool usesServerProtocol, std::function<std::uint16_t()> capabilities)
{
    return [usesServerProtocol, capabilities = std::move(capabilities)](bool disabled) {
        return usesServerProtocol && !disabled && allowsTechnologyMetrics(capabilities());
    };
}

} // namespace technology::python::metrics
