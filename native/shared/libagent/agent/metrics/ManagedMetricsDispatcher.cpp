#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <util/detail/SpinLockWord.h>

namespace agent::metrics {

ManagedMetricsDispatcher::ManagedMetricsDispatcher(std::string name)
    : MetricsDispatcher(std::move(name))
{
}

ManagedMetricsDispatcher::~ManagedMetricsDispatcher()
{
    // A running sampling call may add or remove series through this class's map.
    detachFromCenter();
}

TimeSeriesObjectHandle
ManagedMetricsDispatcher::addTimeSeries(const TimeSeriesObject::Options& options)
{
    util::detail::SpinWordGuard guard(lockWord());
    if (auto found = m_managed.find(options); found != m_managed.end() && found->second) {
        return found->second;
    }
    TimeSeriesObjectHandle handle = addTimeSeriesNoLock(options);
    m_managed.emplace(options, handle);
    return handle;
}

void ManagedMetricsDispatcher::removeTimeSeries(const TimeSeriesObjectHandle& handle)
{
    if (!handle) {
        return;
    }
    util::detail::SpinWordGuard guard(lockWord());
    if (m_managed.erase(handle->getOptions()) > 0) {
        removeTimeSeriesNoLock(handle);
    }
}

} // namespace agent::metrics
