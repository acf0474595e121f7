#include <instrumentation/core/MethodRegistry.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/detail/SpinLockWord.h>

namespace instrumentation::core {

using util::detail::SpinWordGuard;

MethodRegistry::MethodRegistry()
    : m_fallbackDescriptor(std::make_shared<DefaultMethodDesciptor>("<unknown>", 0)),
      m_emptyDescriptor(std::make_shared<DefaultMethodDesciptor>("", EMPTY_METHOD_ID))
{
    m_methods.max_load_factor(1.0F);
}

MethodRegistry::~MethodRegistry() = default;

void MethodRegistry::setLogging(util::Log* log, util::RuntimeConfig* runtimeConfig)
{
    m_log = log;
    m_runtimeConfig = runtimeConfig;
    if (runtimeConfig != nullptr) {
        m_logActivities =
            runtimeConfig->registerBoolean("debugLogMethodRegistryActivitiesNative", false);
        m_logHandleRequest =
            runtimeConfig->registerBoolean("debugLogMethodRegistryHandleRequestNative", false);
    }
}

void MethodRegistry::addMethod(const MethodDescriptorPtr& descriptor)
{
    const std::uint64_t methodId = descriptor->getMethodId();
    if (m_log != nullptr && m_runtimeConfig != nullptr && m_logActivities.get() &&
        !hasMethod(methodId)) {
        std::size_t newSize = 0;
        {
            SpinWordGuard lock(m_mapLock);
            newSize = m_methods.size() + 1;
        }
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "MethodRegistry::addMethod(size={}) - {}", newSize,
                                    formatMethodDescriptor(descriptor));
        }
    }
    SpinWordGuard lock(m_mapLock);
    m_methods[methodId] = descriptor;
    notifyListeners(descriptor);
}

bool MethodRegistry::hasMethod(std::uint64_t methodId)
{
    SpinWordGuard lock(m_mapLock);
    return m_methods.contains(methodId);
}

MethodDescriptorPtr MethodRegistry::getMethod(std::uint64_t methodId)
{
    SpinWordGuard lock(m_mapLock);
    const auto found = m_methods.find(methodId);
    return found == m_methods.end() ? MethodDescriptorPtr() : found->second;
}

std::uint32_t MethodRegistry::size()
{
    SpinWordGuard lock(m_mapLock);
    return static_cast<std::uint32_t>(m_methods.size());
}

void MethodRegistry::addListener(const void* key, Listener listener)
{
    SpinWordGuard lock(m_listenerLock);
    m_listeners.try_emplace(key, std::move(listener));
}

void MethodRegistry::removeListener(const void* key)
{
    SpinWordGuard lock(m_listenerLock);
    m_listeners.erase(key);
}

void MethodRegistry::notifyListeners(const MethodDescriptorPtr& descriptor)
{
    SpinWordGuard lock(m_listenerLock);
    for (const auto& [key, listener] : m_listeners) {
        // An empty listener throws std::bad_function_call; the map keeps the update.
        listener(descriptor);
    }
}

} // namespace instrumentation::core
