#pragma once

// The stacksampling messages of an ambient stack-sampling packet, built by hand in buffers of
// the dispatcher's message allocator. Every builder gives back to the allocator what it took
// when the allocator refuses (agent::communication::OutOfMessageBuffersException).

#include <agent/communication/Message.h>

#include <protocols/dispatching/HashableString.pb-c.h>
#include <stacksampling/AmbientStackSamplingPacket.pb-c.h>
#include <stacksampling/LeafDataProtoMsg.pb-c.h>
#include <stacksampling/ProcessProtoMsg.pb-c.h>
#include <stacksampling/SampleNodeProtoMsg.pb-c.h>
#include <stacksampling/ThreadInfoProtoMsg.pb-c.h>
#include <stacksampling/ThreadMonitoringProtoMsg.pb-c.h>
#include <stacksampling/ThreadNodeProtoMsg.pb-c.h>

#include <cstdint>
#include <string_view>

namespace technology::python::sampling::messages {

using agent::communication::MessageAllocator;
using agent::communication::UnpackedMessagePointer;

using Packet = agent::communication::Message<Stacksampling__AmbientStackSamplingPacket,
                                             stacksampling__ambient_stack_sampling_packet__init>;
using ThreadMonitoring =
    agent::communication::Message<Stacksampling__ThreadMonitoringProtoMsg,
                                  stacksampling__thread_monitoring_proto_msg__init>;
using ThreadInfo = agent::communication::Message<Stacksampling__ThreadInfoProtoMsg,
                                                 stacksampling__thread_info_proto_msg__init>;
using Process = agent::communication::Message<Stacksampling__ProcessProtoMsg,
                                              stacksampling__process_proto_msg__init>;
using SampleNode = agent::communication::Message<Stacksampling__SampleNodeProtoMsg,
                                                 stacksampling__sample_node_proto_msg__init>;
using ThreadNode = agent::communication::Message<Stacksampling__ThreadNodeProtoMsg,
                                                 stacksampling__thread_node_proto_msg__init>;
using LeafData = agent::communication::Message<Stacksampling__LeafDataProtoMsg,
                                               stacksampling__leaf_data_proto_msg__init>;
using HashableString = agent::communication::Message<Protocols__Dispatching__HashableString,
                                                     protocols__dispatching__hashable_string__init>;

/// STACK_SAMPLING_THREAD_STACKS, the packet's content type (its contentType default).
inline constexpr std::int32_t CONTENT_TYPE = 99;
/// The packet's stackType.
inline constexpr std::int32_t STACK_TYPE = 7;

/// A new record owned by the pointer until it joins its parent.
template <class M>
UnpackedMessagePointer<typename M::Type> create(MessageAllocator& allocator)
{
    return UnpackedMessagePointer<typename M::Type>(M::create(allocator));
}

/// Appends the record to a repeated field (eight more entries whenever the count is a multiple
/// of eight); the field owns it from then on. When the field cannot grow, the record is freed
/// with the pointer and OutOfMessageBuffersException leaves.
template <class T>
void append(MessageAllocator& allocator, T**& array, std::size_t& count,
            UnpackedMessagePointer<T>& record)
{
    agent::communication::MessageBase::appendRepeated(
        allocator, array, count, record, agent::communication::RepeatedGrowth::BLOCKS_OF_EIGHT);
}

/// A thread name: its bytes as value (present also when empty), hash present and 0, the CCSID
/// left at its default (UTF-8).
UnpackedMessagePointer<Protocols__Dispatching__HashableString>
createName(MessageAllocator& allocator, std::string_view name);

/// A leaf's count with its truncation mark; null (nothing written) when the count is not
/// positive.
UnpackedMessagePointer<Stacksampling__LeafDataProtoMsg>
createLeafData(MessageAllocator& allocator, std::int32_t count, bool truncated);

} // namespace technology::python::sampling::messages
