/*
 * Forwards each emitted event to the node currently set as target. The spin lock covers only
 * access to that pointer, never a delivery. Since emit works on its own shared_ptr copy, a
 * concurrent setTarget cannot destroy the node while it handles the event.
 */
#include <util/sto/Channel.h>

#include <util/Preconditions.h>
#include <util/sto/RecordedEvent.h>
#include <util/sto/distribution/Entry.h>
#include <util/sto/distribution/Node.h>

#include <mutex>
#include <utility>

namespace util::sto {

Channel::Channel(std::uint32_t id, std::string name)
    : m_info(std::make_shared<const ChannelInfo>(ChannelInfo{id, std::move(name)}))
{
}

Channel::~Channel() = default;

std::shared_ptr<distribution::Node> Channel::getTarget() const
{
    std::lock_guard lock(m_targetLock);
    return m_target;
}

bool Channel::hasTarget() const
{
    std::lock_guard lock(m_targetLock);
    return m_target != nullptr;
}

void Channel::setTarget(std::shared_ptr<distribution::Node> target)
{
    {
        std::lock_guard lock(m_targetLock);
        m_target.swap(target);
    }
    // `target` now holds the replaced node: its destruction may stop queues or close files.
}

bool Channel::emit(const std::shared_ptr<const EventType>& type, std::vector<PropertyValue> values)
{
    UTIL_REQUIRE_ARGUMENT(type != nullptr);
    const std::shared_ptr<distribution::Node> target = getTarget();
    if (target == nullptr) {
        return false;
    }
    // Reached only with a target, so dropped events are not counted; relaxed ordering makes this a
    // plain tally that publishes no other data.
    counter().fetch_add(1, std::memory_order_relaxed);
    distribution::Entry entry;
    entry.event = std::make_shared<RecordedEvent>(m_info, type, std::move(values));
    target->handle(entry);
    return true;
}

} // namespace util::sto
