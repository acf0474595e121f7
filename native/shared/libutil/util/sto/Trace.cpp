/*
 * Keeps one behaviour per channel name and has the configuration route it, first when getChannel
 * creates the channel and again on each configurationChanged. Both paths hold the same mutex, so a
 * new channel cannot slip between a change and its routing. Without a configuration, channels are
 * still created and numbered, but nothing here gives them a target.
 */
#include <util/sto/Trace.h>

#include <mutex>
#include <new>
#include <utility>

namespace util::sto {

Trace::Trace(std::unique_ptr<Configuration> configuration)
    : m_configuration(std::move(configuration)),
      m_defaultBehavior(std::make_shared<behavior::EventBehavior>()), m_mutex(m_pool)
{
    if (m_configuration) {
        m_configuration->registerCallback(this);
        m_configuration->configureClock(*m_defaultBehavior);
    }
}

Trace::~Trace() = default;

void Trace::configurationChanged()
{
    std::lock_guard lock(m_mutex);
    if (!m_configuration) {
        return;
    }
    m_configuration->configureClock(*m_defaultBehavior);
    for (const auto& [channel, behavior] : m_behaviors) {
        if (behavior) {
            m_configuration->resolveChannel(channel, *behavior);
        }
    }
}

std::shared_ptr<Channel> Trace::getChannel(const std::string& name)
{
    std::lock_guard lock(m_mutex);
    std::shared_ptr<behavior::EventBehavior>& slot = m_behaviors[name];
    // A new name yields a null slot, and a plain EventBehavior fails the cast; both fall through
    // to creation.
    if (auto channel = std::dynamic_pointer_cast<Channel>(slot)) {
        return channel;
    }
    auto channel = std::make_shared<Channel>(m_nextChannelId++, name);
    // Stored before routing, so the map already holds the channel while resolveChannel runs.
    slot = channel;
    if (m_configuration) {
        m_configuration->resolveChannel(name, *channel);
    }
    return channel;
}

void Trace::resetAfterFork() noexcept
{
    try {
        new (&m_mutex) Mutex(m_pool);
    } catch (...) {
        // No mutex to be had: the old one stays, as it would without this call.
    }
    // A parent thread may have been emitting on a channel at the fork.
    for (auto& [name, behavior] : m_behaviors) {
        if (auto* channel = dynamic_cast<Channel*>(behavior.get())) {
            channel->resetAfterFork();
        }
    }
}

void Trace::shutdown()
{
    if (m_configuration) {
        m_configuration->shutdown();
    }
}

} // namespace util::sto
