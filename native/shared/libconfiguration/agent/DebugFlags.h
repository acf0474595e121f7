#pragma once

#include <util/RuntimeProperty.h>
#include <util/TypedReadWriteLock.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

/// The agent's named boolean debug switches. Every change is mirrored into the runtime
/// property store, announced to the listeners and logged.
///
/// Set during option application on the creating thread and later from the runtime
/// configuration handling while other threads read the published copy, so both maps are
/// guarded by a mutex of their own. Listeners run under the read side of their lock, so
/// adding or removing one waits for running notifications.
class DebugFlags {
public:
    using Listener = std::function<void(const std::string& name, bool value, void* data)>;

    /// Registers the runtime booleans of the well-known flags (default false). The log may be
    /// null; both are kept alive as long as the flags.
    DebugFlags(std::shared_ptr<util::Log> log, std::shared_ptr<util::RuntimeConfig> runtimeConfig);
    virtual ~DebugFlags();
    DebugFlags(const DebugFlags&) = delete;
    DebugFlags& operator=(const DebugFlags&) = delete;

    /// The text every debug flag name of the technology ends with.
    virtual const char* getFlagSuffix() const;

    /// Sets the flag; true when its value changed. An unchanged value does nothing at all,
    /// whatever the priority. A change writes the runtime boolean of the same name (the
    /// store's priority rule applies), calls every listener in key order and logs at info.
    bool set(const std::string& name, bool value, void* data, int priority, bool alsoDefault);
    /// Makes the current flags the published ones.
    void publish();
    /// The published value of a flag; false when it was not published.
    bool tryGetPublished(const std::string& name, bool& out) const;

    /// Whether the name begins with "debug" and ends with getFlagSuffix().
    bool isDebugFlagName(const std::string& name) const;

    /// Adds (or replaces) the listener of the key; waits for running notifications, so a
    /// listener must not add or remove listeners itself.
    void addListener(int key, Listener listener);
    /// False when no listener has the key.
    bool removeListener(int key);

private:
    std::map<int, Listener> m_listeners;
    util::TypedReadWriteLock<util::ReadWritePriority::READERS_FIRST> m_listenersLock;
    mutable std::mutex m_flagsMutex; // guards m_flags and m_publishedFlags
    std::map<std::string, bool> m_flags;
    std::map<std::string, bool> m_publishedFlags;
    std::shared_ptr<util::Log> m_log;
    std::shared_ptr<util::RuntimeConfig> m_runtimeConfig;
    util::RuntimeBooleanProperty m_debugTaggingADK;
    util::RuntimeBooleanProperty m_debugBootstrap;
    util::RuntimeBooleanProperty m_debugExtendedLog;
    util::RuntimeBooleanProperty m_debugInstrumentation;
    util::RuntimeBooleanProperty m_debugInstrumentationVerbose;
    util::RuntimeBooleanProperty m_debugFilter;
    util::RuntimeBooleanProperty m_debugDumpClasses;
    util::RuntimeBooleanProperty m_debugCommunication;
    util::RuntimeBooleanProperty m_debugHttp;
    util::RuntimeBooleanProperty m_debugOSIIDGeneration;
    /// Not a flag: the content type whose messages the dispatcher dumps (0: none).
    util::RuntimeIntegerProperty m_debugProtobufForContentType;
};

} // namespace agent
