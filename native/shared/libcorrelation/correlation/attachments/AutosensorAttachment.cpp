#include <correlation/attachments/AutosensorAttachment.h>

#include <correlation/AttachmentValue.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKinds.h>

#include <protostream/attachment/Autosensor.proto.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <algorithm>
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
    if (field != 0) {
        throwInvalidField(field);
    }
    addSample(value);
}

void AutosensorAttachment::setAsyncField(const AttachmentValue& value)
{
    UTIL_ASSERT_TEXT(handle() == Correlation::INVALID_ATTACHMENT,
                     "getHandle()==INVALID_ATTACHMENT");
    addSample(value);
}

void AutosensorAttachment::addSample(const AttachmentValue& value)
{
    if (m_overallCount >= MAX_SAMPLES) {
        return;
    }
    if (!value.isComplex()) {
        value.throwException("isComplex()");
    }
    const auto* sample = static_cast<const AutosensorSample*>(value.getComplex());
    UTIL_ASSERT_TEXT(sample != nullptr, "sample != nullptr");
    m_samples.push_back(*sample);
    AutosensorSample& stored = m_samples.back();
    stored.ignored = 0;
    stored.sent = 0;
    stored.quantity = std::max(stored.quantity, 1);
    ++m_overallCount;
    if (stored.state == AutosensorSample::STATE_WAITING) {
        ++m_waitingCount;
    } else if (stored.state == AutosensorSample::STATE_BLOCKED) {
        ++m_blockedCount;
    }
    setChanged(true);
}

std::string AutosensorAttachment::toString() const
{
    return fmt::format("dataSamplesSize={}, overallCount={}, waitingCount={}, blockedCount={}",
                       m_samples.size(), m_overallCount, m_waitingCount, m_blockedCount);
}

std::ptrdiff_t AutosensorAttachment::preprocess(Correlation& correlation)
{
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
            previous = static_cast<std::ptrdiff_t>(i);
            continue;
        }
        if (sample.ignored != 0) {
            continue;
        }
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
    if (m_overallCount > MAX_SAMPLES - 1) {
        m_samples.clear();
        return;
    }
    if (lastKept < 0) {
        m_samples.clear();
    } else if (lastKept > 0) {
        m_samples.erase(m_samples.begin(), m_samples.begin() + lastKept);
    }
}

void AutosensorAttachment::writeLocalLinkSamples(
    Correlation& correlation,
    protostream::protocols::messages::NodeAutosensorRecordEncoder& encoder)
{
    try {
        const std::ptrdiff_t lastKept = preprocess(correlation);
        const auto pending = [](const AutosensorSample& sample) {
            return sample.ignored == 0 && sample.sent == 0;
        };
        std::uint32_t written = 0;
        if (std::any_of(m_samples.begin(), m_samples.end(), pending)) {
            // Opened only when a sample is written.
            AutosensorAttachmentMessageEncoder message = encoder.startAutosensorAttachment();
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
                    AutosensorEventMessageEncoder repeat = message.startEvents();
                    repeat.writeState(state);
                    repeat.writeReuse(static_cast<apr_uint32_t>(frameCount));
                }
                AutosensorEventMessageEncoder event = message.startEvents();
                if (sample.methodId != 0) {
                    event.writeMethodId(sample.methodId);
                }
                const std::int32_t newFrames = frameCount - std::clamp(sample.reuse, 0, frameCount);
                if (newFrames > 0) {
                    m_stackScratch.clear();
                    for (std::int32_t f = 0; f < newFrames; ++f) {
                        m_stackScratch.push_back(
                            sample.frames[static_cast<std::size_t>(f)].methodId);
                    }
                    event.writeStack(m_stackScratch);
                }
                event.writeState(state);
                event.writeReuse(static_cast<apr_uint32_t>(sample.reuse));
                ++written;
            }
        }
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
        trim(lastKept);
    } catch (...) {
        m_stackScratch.clear();
        m_samples.clear();
        throw;
    }
}

} // namespace correlation
