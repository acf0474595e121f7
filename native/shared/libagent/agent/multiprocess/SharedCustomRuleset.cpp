/*
 * Passes a packed rule set between processes through one shared record. store packs a message
 * under the record's lock and then sets its revision; a process polls hasChanged and calls read,
 * which decodes under the lock and hands the result on after leaving it.
 */
#include <agent/multiprocess/SharedCustomRuleset.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/multiprocess/RecordLock.h>

#include <protocols/messages/configuration/Ruleset.pb-c.h>
#include <util/Log.h>

#include <memory>

namespace agent::multiprocess {

namespace sharedcustomruleset {
// One minute in nanoseconds.
constexpr std::int64_t WARNING_INTERVAL_NANOS = 60'000'000'000;
} // namespace sharedcustomruleset

SharedCustomRuleset::SharedCustomRuleset(S* record, util::Log* log, SteadyClock clock) noexcept
    : m_record(record), m_log(log), m_clock(std::move(clock)),
      m_damaged(sharedcustomruleset::WARNING_INTERVAL_NANOS)
{
}

bool SharedCustomRuleset::hasChanged(std::int64_t revision) const noexcept
{
    return RecordLock::hasChanged(m_record->revision, revision);
}

bool SharedCustomRuleset::store(const Message* message) noexcept
{
    if (message == nullptr) {
        return false;
    }
    // Measured before the lock is taken: packing writes exactly this many bytes, so the limit
    // keeps it inside the packed array.
    const std::size_t size = protobuf_c_message_get_packed_size(&message->base);
    if (size > MAX_PACKED_SIZE) {
        return false;
    }
    RecordLock lock(m_record->lock, m_record->writer, m_clock);
    const RecordWriteGuard guard(lock);
    if (!guard.locked()) {
        return false; // a writer stays inside: this store is dropped
    }
    m_record->packedLength = protobuf_c_message_pack(&message->base, m_record->packed);
    // Set last: hasChanged takes no lock, so the new revision must not show before the bytes it
    // stands for.
    RecordLock::storeRevision(m_record->revision, message->sensorrevisionsum);
    return true;
}

bool SharedCustomRuleset::read(const std::function<void(const Message&)>& consume) const
{
    // Declared before the message, and so destroyed after it, because the deleter frees through
    // this allocator.
    communication::MessageAllocator allocator(DECODE_LIMIT);
    ProtobufCAllocator* decoding = allocator.getProtobufCAllocator();
    auto release = [decoding](Message* message) {
        if (message != nullptr) {
            protobuf_c_message_free_unpacked(&message->base, decoding);
        }
    };
    std::unique_ptr<Message, decltype(release)> message(nullptr, release);
    std::uint64_t length = 0;
    bool unavailable = false;
    const bool untorn = readUntorn([&] {
        // The callback may run again; the message of a discarded pass is freed first.
        message.reset();
        RecordLock lock(m_record->lock, m_record->writer, m_clock);
        RecordReadGuard guard(lock, [this] {
            // Revision -1 and length 0 are the values of a record with nothing stored.
            RecordLock::storeRevision(m_record->revision, -1);
            m_record->packedLength = 0;
        });
        if (!guard.locked()) {
            // Returning true ends the attempts; this flag tells that outcome from a completed
            // read.
            unavailable = true;
            return true;
        }
        length = m_record->packedLength;
        // The length comes from another process: never beyond the record.
        if (length != 0 && length <= MAX_PACKED_SIZE) {
            message.reset(protocols__messages__configuration__ruleset__unpack(
                decoding, static_cast<std::size_t>(length), m_record->packed));
        }
        return guard.release();
    });
    if (unavailable || !untorn) {
        return false;
    }
    // Judged only after a whole read, so a torn length raises no warning. Length 0 falls through
    // to the null message below.
    if (length > MAX_PACKED_SIZE) {
        if (m_damaged.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "SharedCustomRuleset: stored length {} is beyond the record; "
                                    "ignored",
                                    length);
        }
        return false;
    }
    if (message == nullptr) {
        return false;
    }
    consume(*message);
    return true;
}

} // namespace agent::multiprocess
