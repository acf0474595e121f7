/*
 * Collects stack samples of a running method and writes them as autosensor events, either into a
 * node's message or into a record for local links. Samples come in through the field setters or by
 * merging another attachment, and lifetime counters are kept beside the stored list. A write first
 * sorts the list and marks what is unusable, then encodes what is pending, then trims the list
 * down to what the next write needs as its base. The counters outlive the trimming, because a
 * completed node's wait and sync times are estimated from them.
 */
#include <correlation/attachments/AutosensorAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeSerializationContext.h>

#include <protostream/attachment/Autosensor.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace correlation {

AutosensorAttachment::AutosensorAttachment() : Attachment(attachmenttype::AUTOSENSOR) {}

namespace {

using protostream::protocols::messages::attachment::AutosensorAttachmentMessageEncoder;
using protostream::protocols::messages::attachment::AutosensorEventMessageEncoder;
using protostream::protocols::messages::attachment::STATE;

/// Outermost frames the two stacks share (equal method and line).
std::int32_t sharedOutermostFrames(const AutosensorSample& sample,
                                   const AutosensorSample& previous) noexcept
{
    // Frames are stored innermost first, so the comparison runs from the back. Stacks C,B,A and
    // D,B,A share 2 frames; the walk stops at the first difference, even if frames further in
    // match again.
    auto a = sample.frames.rbegin();
    auto b = previous.frames.rbegin();
    std::int32_t shared = 0;
    while (a != sample.frames.rend() && b != previous.frames.rend() && a->methodId == b->methodId &&
           a->lineNumber == b->lineNumber) {
        ++a;
        ++b;
        ++shared;
    }
    return shared;
}

} // namespace

std::int32_t AutosensorAttachment::getType() const noexcept
{
    return attachmenttype::AUTOSENSOR;
}

void AutosensorAttachment::setField(Correlation&, ATTACHMENT_FIELD_ID field,
                                    const AttachmentValue& value)
{
    // Samples arrive as field 0; any other id is refused.
    if (field != 0) {
        throwInvalidFieldId(field);
    }
    addSample(value);
}

void AutosensorAttachment::setAsyncField(const AttachmentValue& value)
{
    // This path takes samples only while the attachment has no handle yet.
    UTIL_ASSERT_TEXT(handle() == Correlation::INVALID_ATTACHMENT,
                     "getHandle()==INVALID_ATTACHMENT");
    addSample(value);
}

void AutosensorAttachment::addSample(const AttachmentValue& value)
{
    // The cap applies to samples ever taken, not to those still stored, so trimming makes no room.
    // At the cap a value is dropped silently, before its type is even looked at.
    if (m_overallCount >= MAX_SAMPLES) {
        return;
    }
    if (!value.isComplex()) {
        value.throwException("isComplex()");
    }
    // The cast is unchecked: the caller must pass a complex value that really is an
    // AutosensorSample.
    const auto* sample = static_cast<const AutosensorSample*>(value.getComplex());
    UTIL_ASSERT_TEXT(sample != nullptr, "sample != nullptr");
    addSample(*sample);
}

// Stores a copy and counts it. The cap is not tested here, so callers check it first.
void AutosensorAttachment::addSample(const AutosensorSample& sample)
{
    m_samples.push_back(sample);
    AutosensorSample& stored = m_samples.back();
    // A sample merged from another attachment may carry marks from there; clearing them makes the
    // copy pending here.
    stored.ignored = 0;
    stored.sent = 0;
    // A quantity of 0 or less becomes 1, so a stored sample stands for at least one event.
    stored.quantity = std::max(stored.quantity, 1);
    ++m_overallCount;
    // A sample counts once here whatever its quantity; samples in other states add to the overall
    // count alone and so count as running in the time estimate.
    if (stored.state == AutosensorSample::STATE_WAITING) {
        ++m_waitingCount;
    } else if (stored.state == AutosensorSample::STATE_BLOCKED) {
        ++m_blockedCount;
    }
    setChanged(true);
}

void AutosensorAttachment::mergeSampleData(const AutosensorAttachment* sourceAttachment)
{
    UTIL_ASSERT_TEXT(sourceAttachment != nullptr, "sourceAttachment != nullptr");
    if (m_overallCount >= MAX_SAMPLES || sourceAttachment->m_overallCount <= 0) {
        return;
    }
    // The source's count may exceed what it still stores (it trims after each write).
    const std::size_t room = static_cast<std::size_t>(MAX_SAMPLES - m_overallCount);
    // The smallest of three bounds wins: with 3 places left, a source that counted 10 and still
    // stores 5 gives its first 3. The source count was checked to be positive, so the cast cannot
    // wrap.
    const std::size_t take = std::min({static_cast<std::size_t>(sourceAttachment->m_overallCount),
                                       room, sourceAttachment->m_samples.size()});
    m_samples.reserve(m_samples.size() + take);
    for (std::size_t i = 0; i < take; ++i) {
        addSample(sourceAttachment->m_samples[i]);
    }
}

// Unlike trim, this resets the counters too, so the attachment accepts samples up to the cap again
// and earlier ones no longer influence the time estimate.
void AutosensorAttachment::clearSamples() noexcept
{
    m_samples.clear();
    m_overallCount = 0;
    m_waitingCount = 0;
    m_blockedCount = 0;
}

void AutosensorAttachment::assignSampleMethodIds(std::uint64_t methodId) noexcept
{
    // The first sample decides for the whole list: if it has a method id, nothing changes; if it
    // has none, all samples get the given id.
    if (m_samples.empty() || m_samples.front().methodId != 0) {
        return;
    }
    for (AutosensorSample& sample : m_samples) {
        sample.methodId = methodId;
    }
}

std::string AutosensorAttachment::toString() const
{
    return fmt::format("dataSamplesSize={}, overallCount={}, waitingCount={}, blockedCount={}",
                       m_samples.size(), m_overallCount, m_waitingCount, m_blockedCount);
}

// Prepares the list for writeEvents: orders it, marks unusable samples as ignored and sets how
// many frames each usable one shares with its predecessor. The result is the index of the last
// sample that was sent or is about to be, or -1; trim relies on it, so the list must not be
// reordered in between.
std::ptrdiff_t AutosensorAttachment::preprocess(Correlation& correlation, const Node* node)
{
    // An artificial node stands for no method of its own, so its samples cannot show it.
    const bool checkMethod = node != nullptr && !node->isArtificial();
    const std::uint64_t nodeMethodId = node != nullptr ? node->methodId : 0;
    // Reuse refers to the sample before in time, and merged samples may be out of order. The
    // stable sort keeps arrival order for equal timestamps.
    std::stable_sort(m_samples.begin(), m_samples.end(),
                     [](const AutosensorSample& a, const AutosensorSample& b) {
                         return a.timestamp < b.timestamp;
                     });
    std::ptrdiff_t previous = -1;
    std::uint32_t ignored = 0;
    std::uint32_t alreadySent = 0;
    for (std::size_t i = 0; i < m_samples.size(); ++i) {
        AutosensorSample& sample = m_samples[i];
        if (sample.sent != 0) {
            ++alreadySent;
            // A sample sent by an earlier write still serves as the base for the next one's reuse.
            previous = static_cast<std::ptrdiff_t>(i);
            continue;
        }
        if (sample.ignored != 0) {
            continue;
        }
        // On a node, a sample must show the method it was taken for.
        const std::uint64_t expected = sample.methodId != 0 ? sample.methodId : nodeMethodId;
        // An empty stack contains no method, so with the check on it is ignored here as well.
        if (checkMethod &&
            std::none_of(sample.frames.begin(), sample.frames.end(),
                         [&](const AutosensorFrame& f) { return f.methodId == expected; })) {
            if (correlation.debugFlags().logAutosensorProcessing.get()) {
                util::Log::logFormatted(
                    &correlation.log(), util::Log::LEVEL_DEBUG,
                    "AUTOSENSOR preprocessing frames: sample will be ignored: Sample-MID={}, "
                    "Node-MID={}, Frames={}, {} ",
                    sample.methodId, nodeMethodId, sample.frames.size(), toString());
            }
            sample.ignored = 1;
            ++ignored;
            continue;
        }
        // The first usable sample has no base and carries its full stack. Ignored samples never
        // become a base, since the reader does not receive them.
        sample.reuse = previous < 0 ? 0 : sharedOutermostFrames(sample, m_samples[previous]);
        if (sample.frames.empty() && sample.reuse == 0) {
            sample.ignored = 1;
            ++ignored;
            continue;
        }
        previous = static_cast<std::ptrdiff_t>(i);
    }
    if (correlation.debugFlags().logAutosensorProcessing.get()) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_DEBUG,
            "AUTOSENSOR preprocessing frames: samplesSize={} ignoreCnt={} alreadySent={}, {}",
            m_samples.size(), ignored, alreadySent, toString());
    }
    return previous;
}

void AutosensorAttachment::trim(std::ptrdiff_t lastKept)
{
    // At the cap no further sample can come, so no base is needed for a later write.
    if (m_overallCount > MAX_SAMPLES - 1) {
        m_samples.clear();
        return;
    }
    if (lastKept < 0) {
        m_samples.clear();
    } else if (lastKept > 0) {
        // Erases what lies before the base but keeps the base itself: with lastKept 4 of 6
        // samples, 0 to 3 go, while 4 and the ignored 5 stay. For index 0 there is nothing to
        // erase.
        m_samples.erase(m_samples.begin(), m_samples.begin() + lastKept);
    }
}

// Encodes the pending samples and returns how many there were, not counting repetitions. A
// negative reference time leaves out the timestamps.
template <typename Start>
std::uint32_t AutosensorAttachment::writeEvents(Start start, std::int64_t referenceTime)
{
    constexpr std::int64_t NANOS_PER_MICRO = 1000;
    const auto pending = [](const AutosensorSample& sample) {
        return sample.ignored == 0 && sample.sent == 0;
    };
    std::uint32_t written = 0;
    if (std::none_of(m_samples.begin(), m_samples.end(), pending)) {
        return 0;
    }
    // Opened only when a sample is written.
    AutosensorAttachmentMessageEncoder message = start();
    // Back to front: the last sample first, so that the events appear in time order.
    for (auto it = m_samples.rbegin(); it != m_samples.rend(); ++it) {
        AutosensorSample& sample = *it;
        if (!pending(sample)) {
            continue;
        }
        sample.sent = 1;
        const auto frameCount = static_cast<std::int32_t>(sample.frames.size());
        const auto state = static_cast<STATE>(sample.state);
        // The repetitions follow the sample's own event on the wire.
        for (std::int32_t q = 1; q < sample.quantity; ++q) {
            // A repetition reuses the whole stack of its sample, so it needs no frames of its own.
            // Quantity 3 gives two repetitions plus the sample's event.
            AutosensorEventMessageEncoder repeat = message.startEvents();
            repeat.writeState(state);
            repeat.writeReuse(static_cast<apr_uint32_t>(frameCount));
        }
        AutosensorEventMessageEncoder event = message.startEvents();
        // The time is sent relative to the reference: 5,000,000 against 2,000,000 nanoseconds
        // gives 3000 microseconds. It is omitted when the sample has no timestamp or lies before
        // the reference.
        if (referenceTime >= 0 && sample.timestamp != 0 && sample.timestamp >= referenceTime) {
            event.writeCreationTimestampMicros((sample.timestamp - referenceTime) /
                                               NANOS_PER_MICRO);
        }
        if (sample.methodId != 0) {
            event.writeMethodId(sample.methodId);
        }
        // The shared frames are the outermost, at the end of the list, so the new ones are the
        // leading ones: with 5 frames and reuse 3, frames 0 and 1 are written. A fully shared
        // stack writes none.
        const std::int32_t newFrames = frameCount - std::clamp(sample.reuse, 0, frameCount);
        if (newFrames > 0) {
            m_stackScratch.clear();
            for (std::int32_t f = 0; f < newFrames; ++f) {
                m_stackScratch.push_back(sample.frames[static_cast<std::size_t>(f)].methodId);
            }
            event.writeStack(m_stackScratch);
        }
        event.writeState(state);
        event.writeReuse(static_cast<apr_uint32_t>(sample.reuse));
        ++written;
    }
    return written;
}

// Splits the self time not spent running between waiting and blocked samples. With self 1000, CPU
// 100 and 10 samples, 3 waiting and 2 blocked, running is estimated at 500; the other 500 gives
// 100 per stopped sample, so wait is 300 and sync 200. With CPU 700 the measured value wins,
// giving 180 and 120.
AutosensorAttachment::WaitAndSync
AutosensorAttachment::estimateWaitAndSync(std::int64_t self, std::int64_t cpuSelf) const noexcept
{
    WaitAndSync result;
    const std::int32_t n = m_overallCount;
    const std::int32_t waiting = m_waitingCount;
    const std::int32_t blocked = m_blockedCount;
    const std::int32_t stopped = waiting + blocked;
    double cpu = static_cast<double>(cpuSelf);
    if (n > 0) {
        // The running share of the samples estimates the running time, at least the CPU time.
        const double running = static_cast<double>(n - stopped) * static_cast<double>(self) /
                               static_cast<double>(n);
        if (running > cpu) {
            cpu = std::nearbyint(running);
        }
    }
    if (stopped > 0) {
        const double per = (static_cast<double>(self) - cpu) / static_cast<double>(stopped);
        result.waitTime = static_cast<std::int64_t>(std::nearbyint(waiting * per));
        result.syncTime = static_cast<std::int64_t>(std::nearbyint(blocked * per));
    }
    return result;
}

void AutosensorAttachment::toProtobufOutputStream(NodeSerializationContext& context)
{
    Correlation& correlation = context.correlation;
    const bool debug = correlation.debugFlags().logAutosensorProcessing.get();
    try {
        Node* node = &context.node;
        // The times need the final durations, so they are written for a completed node. This comes
        // before the test for an empty list, because earlier writes may have trimmed the samples
        // while their counts remain.
        if (node != nullptr && node->isCompleted()) {
            const std::int64_t self = node->duration - node->childrenDuration - node->idleTime -
                                      node->suspensionSelfTime;
            const WaitAndSync times = estimateWaitAndSync(self, node->getCpuSelfDuration());
            if (m_waitingCount > 0) {
                context.nodeEncoder->writeWaitTime(logging::roundHalfEven(times.waitTime, 1000));
                // The node keeps the unrounded value; rounding applies to the message alone.
                node->waitTime = times.waitTime;
                if (debug) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                            "AUTOSENSOR selfWaitTime={}, {} {}", times.waitTime,
                                            toString(), node->toDebugString(correlation));
                }
            }
            if (m_blockedCount > 0) {
                context.nodeEncoder->writeSyncTime(logging::roundHalfEven(times.syncTime, 1000));
                node->syncTime = times.syncTime;
                if (debug) {
                    util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                            "AUTOSENSOR selfSyncTime={}, {} {}", times.syncTime,
                                            toString(), node->toDebugString(correlation));
                }
            }
        }
        if (m_samples.empty()) {
            if (debug) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "AUTOSENSOR no samples on {}", toString());
            }
            setChanged(false);
            return;
        }
        const std::ptrdiff_t lastKept = preprocess(correlation, node);
        const std::uint32_t written = writeEvents(
            [&] { return context.nodeEncoder->startAutosensor(); }, context.autosensorReferenceTime);
        m_stackScratch.clear();
        if (debug && written == 0) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "AUTOSENSOR NOTHING WAS SERIALIZED, {}", toString());
        }
        trim(lastKept);
        if (context.final) {
            // Swapping with an empty vector gives the memory back, which clear would not do.
            std::vector<AutosensorSample>().swap(m_samples);
        }
        setChanged(false);
    } catch (...) {
        // After a failure some samples may be marked sent without having been written completely,
        // so the list is dropped rather than used as a base. The counters stay.
        m_stackScratch.clear();
        m_samples.clear();
        throw;
    }
}

void AutosensorAttachment::writeLocalLinkSamples(
    Correlation& correlation,
    protostream::protocols::messages::NodeAutosensorRecordEncoder& encoder)
{
    try {
        // Without a node there is no method to check against, so here only samples with empty
        // stacks are ignored.
        const std::ptrdiff_t lastKept = preprocess(correlation);
        const std::uint32_t written =
            writeEvents([&] { return encoder.startAutosensorAttachment(); }, -1);
        m_stackScratch.clear();
        if (correlation.debugFlags().logAutosensorProcessing.get()) {
            if (written == 0) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "AUTOSENSOR NOTHING WAS SERIALIZED, {}", toString());
            } else {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                        "AUTOSENSOR local link events of {} samples, {}", written,
                                        toString());
            }
        }
        // As with a node's message, the last sample written stays as the base for the next record
        // unless the cap is reached.
        trim(lastKept);
    } catch (...) {
        m_stackScratch.clear();
        m_samples.clear();
        throw;
    }
}

} // namespace correlation
