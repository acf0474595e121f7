#include <agent/module/SelfMonitoringModule.h>

#include <utility>

namespace agent::module {

void SelfMonitoringModule::registerCallback(const void* owner, Callback callback)
{
    std::lock_guard lock(m_mutex);
    m_callbacks[owner] = std::move(callback);
}

void SelfMonitoringModule::deregisterCallback(const void* owner)
{
    std::lock_guard lock(m_mutex);
    m_callbacks.erase(owner);
}

void SelfMonitoringModule::collect(util::ISelfMonitoringDataSink& sink)
{
    // Held while the callbacks run: deregistration must not return while one still runs.
    std::lock_guard lock(m_mutex);
    for (auto& [owner, callback] : m_callbacks) {
        if (callback) {
            callback(sink);
        }
    }
}

} // namespace agent::module
