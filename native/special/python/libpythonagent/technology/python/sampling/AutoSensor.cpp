/*
 * Turns the captured stack of a thread with an active traced path into a correlation sample and
 * keeps count of the outcomes. offer filters the threads and passes the suitable ones to
 * attachAutoSensorSample, whose result decides the counter and the log used. finish reports the
 * totals once the cycle's threads have been offered.
 */
#include <technology/python/sampling/AutoSensor.h>

#include <correlation/AttachmentValue.h>
#include <correlation/AutoSensorContext.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/AutosensorAttachment.h>
#include <technology/python/sampling/SamplingLog.h>
#include <technology/python/sampling/ThreadDataRegistry.h>

namespace technology::python::sampling {

bool attachAutoSensorSample(correlation::Correlation& correlation, correlation::HTrelline path,
                            std::uint64_t threadId,
                            std::span<const correlation::MethodId> frames) noexcept
{
    // Growing the frame vector can throw, and an exception leaving this noexcept function would
    // end the process; it becomes a failed attachment instead.
    try {
        // The sample lives on this stack for the call; correlation keeps its own copy.
        correlation::AutosensorSample sample;
        // The innermost calls are at the front, so skipping there keeps the outermost: of 2050
        // frames the first 2 are dropped and copying starts at index 2.
        const std::size_t dropped =
            frames.size() > MAX_AUTOSENSOR_FRAMES ? frames.size() - MAX_AUTOSENSOR_FRAMES : 0;
        sample.frames.reserve(frames.size() - dropped);
        for (std::size_t i = dropped; i < frames.size(); ++i) {
            sample.frames.push_back({frames[i], 0});
        }
        sample.reuse = 0;
        sample.quantity = 1;
        return correlation.addAutoSensorSample(path, correlation::AttachmentValue::complex(&sample),
                                               correlation::SampleType::UNDEFINED, threadId, 0);
    } catch (...) {
        return false;
    }
}

AutoSensorCycle::AutoSensorCycle(bool enabled, correlation::Correlation* core,
                                 util::Log* debugLog, util::Log* verboseLog) noexcept
    : m_enabled(enabled), m_core(core), m_debugLog(debugLog), m_verboseLog(verboseLog)
{
}

void AutoSensorCycle::offer(std::uint64_t threadId, std::span<const correlation::MethodId> frames,
                            const std::optional<ThreadData>& entry) noexcept
{
    // Threads turned away here count neither as attached nor as failed, so the two totals in
    // finish can add up to less than capturedThreads.
    if (!m_enabled || m_core == nullptr || !entry.has_value() || entry->activePath == 0) {
        return;
    }
    const auto path = static_cast<correlation::HTrelline>(entry->activePath);
    const bool ok = attachAutoSensorSample(*m_core, path, threadId, frames);
    ++(ok ? m_attached : m_failed);
    logIfLoggable(ok ? m_verboseLog : m_debugLog, util::Log::LEVEL_DEBUG,
                  "Attaching {} autosensor frames on hpath={:x} (TID {}) {}", frames.size(),
                  entry->activePath, threadId, ok ? "ok" : "failed");
}

void AutoSensorCycle::finish(std::size_t capturedThreads) const noexcept
{
    logIfLoggable(m_debugLog, util::Log::LEVEL_DEBUG,
                  "Autosensor {}: attached to {} threads/paths, {} failed  ({} threads in sample)",
                  m_enabled ? "on" : "off", m_attached, m_failed, capturedThreads);
}

} // namespace technology::python::sampling
