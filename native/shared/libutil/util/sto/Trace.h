#pragma once

#include <util/AprPool.h>
#include <util/Mutex.h>
#include <util/sto/Channel.h>
#include <util/sto/Configuration.h>
#include <util/sto/ConfigurationCallback.h>
#include <util/sto/behavior/EventBehavior.h>

#include <map>
#include <memory>
#include <cstdint>
#include <string>

namespace util::sto {

/// The root of semantic tracing: owns the configuration and the behaviours of the channels,
/// and re-applies the configuration to all of them whenever it changes. APR must be
/// initialised.
class Trace : public ConfigurationCallback {
public:
    using BehaviorMap = std::map<std::string, std::shared_ptr<behavior::EventBehavior>>;

    /// Registers itself with the configuration, which then sets up the default behaviour.
    /// A null configuration leaves the trace without outputs.
    explicit Trace(std::unique_ptr<Configuration> configuration);
    ~Trace() override;

    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    /// Re-initialises the default behaviour and applies the configuration to every channel in
    /// name order, under the trace's mutex.
    void configurationChanged() override;
    Mutex& getMutex() override { return m_mutex; }

    /// Detaches the configuration from its sources and stops its outputs.
    void shutdown();

    /// In a forked child: the mutex may have been held by another thread of the parent, which
    /// never releases it here. A fresh one replaces it; the old one stays in the pool.
    void resetAfterFork() noexcept;

    /// The channel of that name, created on first use (ids count from 1) and routed by the
    /// configuration at once; later configuration changes re-route it. A behaviour of that
    /// name that is no channel is replaced.
    std::shared_ptr<Channel> getChannel(const std::string& name);

    const std::shared_ptr<behavior::EventBehavior>& getDefaultBehavior() const noexcept
    {
        return m_defaultBehavior;
    }
    /// The channels' behaviours by name; filled and read by the configuration. Hold getMutex.
    BehaviorMap& getBehaviors() noexcept { return m_behaviors; }
    Configuration* getConfiguration() const noexcept { return m_configuration.get(); }

private:
    // Destroyed in reverse: the mutex and pool first, the configuration last.
    std::unique_ptr<Configuration> m_configuration;
    std::shared_ptr<behavior::EventBehavior> m_defaultBehavior;
    BehaviorMap m_behaviors;
    std::uint32_t m_nextChannelId = 1;
    AprPool m_pool;
    Mutex m_mutex;
};

} // namespace util::sto
