#pragma once

#include <util/SpinLock.h>
#include <util/sto/EventType.h>
#include <util/sto/behavior/EventBehavior.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace util::sto {

namespace distribution {
class Node;
} // namespace distribution

/// What a writer learns of the channel an event was emitted on. Immutable and shared by the
/// channel and its events, so a queued event never keeps the channel (and its outputs) alive.
struct ChannelInfo {
    std::uint32_t id = 0;
    /// UTF-8.
    std::string name;
};

/// One property value of an emitted event; the alternative's index is its PropertyType.
using PropertyValue = std::variant<std::string, bool, std::int16_t, std::int32_t, std::int64_t,
                                   std::uint16_t, std::uint32_t, std::uint64_t>;

/// A named channel of a trace: the behaviour the producers consult, and the node that its
/// events go to, which the configuration sets and clears (none while nothing is routed here).
/// Emitting and re-targeting may run on different threads at once; an event in flight keeps the
/// node it started with.
class Channel final : public behavior::EventBehavior {
public:
    Channel(std::uint32_t id, std::string name);
    ~Channel() override;

    std::uint32_t getId() const noexcept { return m_info->id; }
    const std::string& getName() const noexcept { return m_info->name; }
    const std::shared_ptr<const ChannelInfo>& getInfo() const noexcept { return m_info; }

    std::shared_ptr<distribution::Node> getTarget() const;
    bool hasTarget() const;
    /// Null clears the target. The node replaced is released outside the lock.
    void setTarget(std::shared_ptr<distribution::Node> target);

    /// Hands one event with these values (in the type's property order) to the target; nothing
    /// without a target. Returns whether a target took it.
    bool emit(const std::shared_ptr<const EventType>& type, std::vector<PropertyValue> values);
    /// The same with the values as arguments, each of one PropertyValue alternative's type.
    template <class... Values>
    bool emitValues(const std::shared_ptr<const EventType>& type, Values&&... values)
    {
        std::vector<PropertyValue> list;
        list.reserve(sizeof...(Values));
        (list.emplace_back(std::forward<Values>(values)), ...);
        return emit(type, std::move(list));
    }

    /// Forked child only: see SpinLock::resetAfterFork.
    void resetAfterFork() noexcept { m_targetLock.resetAfterFork(); }

private:
    std::shared_ptr<const ChannelInfo> m_info;
    mutable SpinLock m_targetLock;
    std::shared_ptr<distribution::Node> m_target;
};

} // namespace util::sto
