#pragma once

#include <util/sto/EventType.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace util::sto {

struct ChannelInfo;

/// Receives events one at a time: beginEvent, the property values by their index in the event
/// type's list, endEvent. The event type passed to beginEvent must stay alive until endEvent.
/// Writers are not thread-safe; one caller feeds them.
class Writer {
public:
    virtual ~Writer();

    /// `channel` is the channel the event was emitted on (null when there is none); it stays
    /// alive until endEvent. A writer may ignore it.
    virtual void beginEvent(const ChannelInfo* channel, const EventType& type) = 0;
    virtual void endEvent() = 0;

    virtual void writeBool(std::size_t index, bool value) = 0;
    /// `text` is UTF-8.
    virtual void writeString(std::size_t index, std::string_view text) = 0;
    virtual void writeInt16(std::size_t index, const std::int16_t* value) = 0;
    virtual void writeInt32(std::size_t index, const std::int32_t* value) = 0;
    virtual void writeInt64(std::size_t index, const std::int64_t* value) = 0;
    virtual void writeUInt16(std::size_t index, const std::uint16_t* value) = 0;
    virtual void writeUInt32(std::size_t index, const std::uint32_t* value) = 0;
    virtual void writeUInt64(std::size_t index, const std::uint64_t* value) = 0;

protected:
    Writer() = default;
    Writer(const Writer&) = default;
    Writer& operator=(const Writer&) = default;
};

} // namespace util::sto
