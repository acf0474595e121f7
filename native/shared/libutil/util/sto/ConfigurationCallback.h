#pragma once

namespace util {
class Mutex;
} // namespace util

namespace util::sto {

/// What a semantic-tracing configuration calls back into: the owner that re-applies it.
class ConfigurationCallback {
public:
    virtual ~ConfigurationCallback();

    /// The configuration has changed; apply it again.
    virtual void configurationChanged() = 0;
    /// Held while the configuration applies itself; nested, so it may be taken again inside
    /// configurationChanged.
    virtual Mutex& getMutex() = 0;

protected:
    ConfigurationCallback() = default;
    ConfigurationCallback(const ConfigurationCallback&) = default;
    ConfigurationCallback& operator=(const ConfigurationCallback&) = default;
};

} // namespace util::sto
