#pragma once

// Moves queued messages into the tenant envelope of the sender's connection, one dispatching
// message record each, up to the envelope's payload limit.

#include <agent/communication/dispatcher/detail/MessageQueue.h>
#include <util/RuntimeProperty.h>

#include <protocols/dispatching/TenantEnvelope.pb-c.h>

#include <cstddef>
#include <cstdint>

namespace util {
class IClockProvider;
class Log;
} // namespace util

namespace agent::communication::dispatcher::detail {

struct PackingSettings {
    util::Log* log = nullptr;
    /// Cluster time: message time stamps are set only while it is synchronised.
    const util::IClockProvider* clusterClock = nullptr;
    /// "native.dispatcher.maxAsyncPayloadSizeInBytes"
    util::RuntimeIntegerProperty payloadLimit;
};

struct PackResult {
    /// Messages stayed queued because the envelope was full.
    bool leftOver = false;
    /// Serialised bytes removed from the queue, dropped messages included.
    std::uint64_t bytesTaken = 0;
    /// Serialised bytes of the packed messages.
    std::uint64_t payloadBytes = 0;
    std::uint64_t count = 0;
};

/// Packs from the queue's front until the payload limit; a message larger than the limit
/// travels alone. A message that cannot be appended stays queued for the next envelope,
/// unless it was alone: then it is dropped with a warning.
PackResult pack(const PackingSettings& settings, Protocols__Dispatching__TenantEnvelope& envelope,
                MessageQueue& queue);
/// The same, filling `result` as it goes: each entry is counted in bytesTaken as it leaves the
/// queue, so the count stays right when an exception ends the packing midway.
void pack(const PackingSettings& settings, Protocols__Dispatching__TenantEnvelope& envelope,
          MessageQueue& queue, PackResult& result);

/// Appends the dispatching record of one message (of the given serialised size), built in the
/// message's allocator; OutOfMessageBuffersException when the allocator refuses, with nothing
/// left allocated. A message without content adds nothing. With takeBlock, a message that
/// holds its bytes as one block of that allocator hands the block over to the record instead
/// of a copy (only once the record is appended): for callers that drop the message next.
void append(const PackingSettings& settings, Protocols__Dispatching__TenantEnvelope& envelope,
            const QueuedMessage& message, std::size_t size, bool takeBlock = false);

/// Frees the envelope's message records into their allocators; the list is empty afterwards.
void clearMessages(Protocols__Dispatching__TenantEnvelope& envelope) noexcept;

} // namespace agent::communication::dispatcher::detail
