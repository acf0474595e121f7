#pragma once

#include <string>

namespace util::sto {

class ConfigurationCallback;

namespace behavior {
class EventBehavior;
} // namespace behavior

/// The semantic-tracing configuration as the trace sees it. The implementation lives with the
/// agent's structured configuration; it builds the outputs (queues, writers) and decides which
/// of them each channel feeds.
class Configuration {
public:
    virtual ~Configuration();

    /// Remembers the callback and starts reporting changes to it.
    virtual void registerCallback(ConfigurationCallback* callback) = 0;
    /// Stops reporting changes and stops the outputs it built.
    virtual void shutdown() = 0;
    /// Sets up the behaviour used where no channel-specific one applies.
    virtual void configureClock(behavior::EventBehavior& behavior) = 0;
    /// Installs in the channel's behaviour the outputs that the channel's name selects, or
    /// none.
    virtual void resolveChannel(const std::string& channel, behavior::EventBehavior& behavior) = 0;

protected:
    Configuration() = default;
    Configuration(const Configuration&) = default;
    Configuration& operator=(const Configuration&) = default;
};

} // namespace util::sto
