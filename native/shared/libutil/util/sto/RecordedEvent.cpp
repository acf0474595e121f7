/*
 * Holds an event's values as variants and replays them into a writer later. The constructor adds
 * up the payload size once, so getSize costs nothing and cannot change while the event is queued.
 * Shared ownership of the channel info and type keeps both alive until writeTo has run, whichever
 * thread that happens on.
 */
#include <util/sto/RecordedEvent.h>

#include <util/Preconditions.h>
#include <util/sto/Writer.h>

#include <type_traits>
#include <utility>

namespace util::sto {

RecordedEvent::RecordedEvent(std::shared_ptr<const ChannelInfo> channel,
                             std::shared_ptr<const EventType> type,
                             std::vector<PropertyValue> values)
    : m_channel(std::move(channel)), m_type(std::move(type)), m_values(std::move(values))
{
    // Checks the members, because the parameters have already been moved from and are null here.
    UTIL_REQUIRE_ARGUMENT(m_channel != nullptr);
    UTIL_REQUIRE_ARGUMENT(m_type != nullptr);
    // Counts payload only, not the variants or the vector: the values "ab", true and an int32 give
    // 2 + 1 + 4 = 7.
    for (const PropertyValue& value : m_values) {
        m_size += std::visit(
            [](const auto& v) -> std::size_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                    return v.size();
                } else {
                    return sizeof(v);
                }
            },
            value);
    }
}

RecordedEvent::~RecordedEvent() = default;

void RecordedEvent::writeTo(Writer& writer) const
{
    writer.beginEvent(m_channel.get(), *m_type);
    for (std::size_t index = 0; index < m_values.size(); ++index) {
        std::visit(
            [&writer, index](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    writer.writeString(index, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    writer.writeBool(index, v);
                } else if constexpr (std::is_same_v<T, std::int16_t>) {
                    // The number writers take a pointer; it refers into m_values and so stays
                    // valid beyond this call, for as long as the event lives.
                    writer.writeInt16(index, &v);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    writer.writeInt32(index, &v);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    writer.writeInt64(index, &v);
                } else if constexpr (std::is_same_v<T, std::uint16_t>) {
                    writer.writeUInt16(index, &v);
                } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                    writer.writeUInt32(index, &v);
                } else {
                    writer.writeUInt64(index, &v);
                }
            },
            m_values[index]);
    }
    // Not reached when a write throws, so the writer is then left with an event begun but not
    // ended.
    writer.endEvent();
}

} // namespace util::sto
