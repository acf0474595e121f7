#pragma once

#include <util/sto/Channel.h>
#include <util/sto/Event.h>

#include <memory>
#include <vector>

namespace util::sto {

class Writer;

/// An event as a channel emits it: the channel, the event type and the property values,
/// written into a writer on demand (by the writing nodes, possibly on a dispatcher thread).
class RecordedEvent final : public Event {
public:
    RecordedEvent(std::shared_ptr<const ChannelInfo> channel,
                  std::shared_ptr<const EventType> type, std::vector<PropertyValue> values);
    ~RecordedEvent() override;

    /// The values' bytes (texts by their length, numbers by their width).
    std::size_t getSize() const override { return m_size; }

    /// beginEvent, one write per value (index = position), endEvent. What the writer throws
    /// passes on.
    void writeTo(Writer& writer) const;

    const ChannelInfo& getChannel() const noexcept { return *m_channel; }
    const EventType& getType() const noexcept { return *m_type; }
    const std::vector<PropertyValue>& getValues() const noexcept { return m_values; }

private:
    std::shared_ptr<const ChannelInfo> m_channel;
    std::shared_ptr<const EventType> m_type;
    std::vector<PropertyValue> m_values;
    std::size_t m_size = 0;
};

} // namespace util::sto
