#include <agent/DebugFlags.h>

#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <mutex>

namespace agent {

DebugFlags::DebugFlags(std::shared_ptr<util::Log> log,
                       std::shared_ptr<util::RuntimeConfig> runtimeConfig)
    : m_log(std::move(log)), m_runtimeConfig(std::move(runtimeConfig)),
      m_debugTaggingADK(m_runtimeConfig->registerBoolean("debugTaggingADKNative", false)),
      m_debugBootstrap(m_runtimeConfig->registerBoolean("debugBootstrapNative", false)),
      m_debugExtendedLog(m_runtimeConfig->registerBoolean("debugExtendedLogNative", false)),
      m_debugInstrumentation(m_runtimeConfig->registerBoolean("debugInstrumentationNative", false)),
      m_debugInstrumentationVerbose(
          m_runtimeConfig->registerBoolean("debugInstrumentationVerboseNative", false)),
      m_debugFilter(m_runtimeConfig->registerBoolean("debugFilterNative", false)),
      m_debugDumpClasses(m_runtimeConfig->registerBoolean("debugDumpClassesNative", false)),
      m_debugCommunication(m_runtimeConfig->registerBoolean("debugCommunicationNative", false)),
      m_debugHttp(m_runtimeConfig->registerBoolean("debugHttpNative", false)),
      m_debugOSIIDGeneration(m_runtimeConfig->registerBoolean("debugOSIIDGenerationNative", false)),
      m_debugProtobufForContentType(
          m_runtimeConfig->registerInteger("debugProtobufForContentTypeNative", 0))
{
}

DebugFlags::~DebugFlags() = default;

const char* DebugFlags::getFlagSuffix() const
{
    return "Undefined";
}

bool DebugFlags::set(const std::string& name, bool value, void* data, int priority,
                     bool alsoDefault)
{
    {
        // The runtime write stays under the lock too, so that two racing changes of one flag
        // leave the map and the property agreeing.
        std::lock_guard<std::mutex> guard(m_flagsMutex);
        const auto [it, inserted] = m_flags.try_emplace(name, value);
        if (!inserted) {
            if (it->second == value) {
                return false;
            }
            it->second = value;
        }
        m_runtimeConfig->setBoolean(name, value, priority, alsoDefault);
    }
    {
        const util::LockedScope listeners(m_listenersLock, m_listeners, true);
        for (const auto& [key, listener] : *listeners) {
            listener(name, value, data);
        }
    }
    if (util::Log::isLoggable(m_log.get(), util::Log::LEVEL_INFO)) {
        util::Log::logPrintf(m_log.get(), util::Log::LEVEL_INFO, "%s debug flag: %s",
                             value ? "enabled" : "disabled", name.c_str());
    }
    return true;
}

void DebugFlags::publish()
{
    std::lock_guard<std::mutex> guard(m_flagsMutex);
    m_publishedFlags = m_flags;
}

bool DebugFlags::tryGetPublished(const std::string& name, bool& out) const
{
    std::lock_guard<std::mutex> guard(m_flagsMutex);
    const auto it = m_publishedFlags.find(name);
    if (it == m_publishedFlags.end()) {
        return false;
    }
    out = it->second;
    return true;
}

bool DebugFlags::isDebugFlagName(const std::string& name) const
{
    const std::string_view suffix = getFlagSuffix();
    return name.starts_with("debug") && name.ends_with(suffix);
}

void DebugFlags::addListener(int key, Listener listener)
{
    const util::LockedScope listeners(m_listenersLock, m_listeners);
    listeners->insert_or_assign(key, std::move(listener));
}

bool DebugFlags::removeListener(int key)
{
    const util::LockedScope listeners(m_listenersLock, m_listeners);
    return listeners->erase(key) != 0;
}

} // namespace agent
