#include <technology/python/sampling/AmbientSamplingMultiProcess.h>

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/SamplingLog.h>

#include <agent/IAgentModule.h>

#include <algorithm>
#include <limits>

namespace technology::python::sampling {

namespace {

/// Whether every thread's frames lie inside the capture's frame list.
bool framesInside(const CapturedInterpreterSample& capture) noexcept
{
    const std::uint64_t total = capture.frames.size();
    return std::all_of(capture.threads.begin(), capture.threads.end(),
                       [total](const CapturedThreadSample& thread) {
                           return thread.firstFrame <= total &&
                                  thread.frameCount <= total - thread.firstFrame;
                       });
}

} // namespace

AmbientSamplingMultiProcess::AmbientSamplingMultiProcess(
    agent::IAgentModule& agent, const agent::serveridlogic::ServerIdLogic* serverIds,
    std::shared_ptr<PythonAgentFlags> flags)
    : AmbientSamplingBase<SampleTreeMultiProcess>(agent, serverIds, flags),
      processMonitoring(agent.getLog(), std::move(flags), agent.getOsInfoShared())
{
}

bool AmbientSamplingMultiProcess::inCoolDown()
{
    if (!paused) {
        return false;
    }
    const std::optional<std::int64_t> now = clusterNanos();
    if (!now.has_value() || coolDownMillis >= (*now - pauseTimeNanos) / 1000000) {
        logIfLoggable(log.getLog(), util::Log::LEVEL_DEBUG,
                      "AmbientSamplingMultiProcess - Dropping samples while beeing paused "
                      "(cool-down).");
        return true;
    }
    logIfLoggable(plainLog(), util::Log::LEVEL_INFO,
                  "Resuming AmbientSamplingMultiProcess from previous pause.");
    paused = false;
    return false;
}

void AmbientSamplingMultiProcess::addIpcSamples(IPCStackSamples& samples)
{
    const std::lock_guard lock(m_mutex);
    if (inCoolDown() || !startRun()) {
        return;
    }
    CapturedInterpreterSample* capture = samples.samples.get();
    const std::size_t threadCount = capture != nullptr ? capture->threads.size() : 0;
    if (threadCount != samples.threadInfos.size()) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "ipcStackSamples not same number of samples and threadInfos! Dropping "
                      "samples. n-samples: {}, n-threadInfos: {}",
                      threadCount, samples.threadInfos.size());
        return;
    }
    if (capture != nullptr && !framesInside(*capture)) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "ipcStackSamples of pid {} has threads beyond its {} frames! Dropping "
                      "samples.",
                      samples.pid, capture->frames.size());
        return;
    }
    auto [monitor, processIndex] = processMonitoring.getProcess(samples.pid, true);
    if (monitor == nullptr) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "ipcStackSamples of pid {} exceeds the limit of {} processes per packet! "
                      "Dropping samples.",
                      samples.pid, AmbientProcessMonitoring::MAX_PROCESSES);
        return;
    }
    monitor->setProcessCpuOverride(samples.processCpuTimeMillis);
    const std::int32_t limit = depthLimit();
    for (std::size_t i = 0; i < threadCount; ++i) {
        const CapturedThreadSample& thread = capture->threads[i];
        if (thread.frameCount == 0) {
            continue;
        }
        const auto first = capture->frames.begin() + static_cast<std::ptrdiff_t>(thread.firstFrame);
        std::reverse(first, first + static_cast<std::ptrdiff_t>(thread.frameCount));
        const IPCStackSampleThreadInfo& info = samples.threadInfos[i];
        const std::int32_t threadIndex =
            thread.threadId != 0
                ? monitor->addThread(thread.threadId, info.cpuTimeMillis, info.kind, info.name)
                : -1;
        // A count beyond the int range cannot fit the tree anyway.
        const auto count = static_cast<std::int32_t>(
            std::min<std::uint64_t>(thread.frameCount, std::numeric_limits<std::int32_t>::max()));
        if (tree.addStack(capture->frames.data() + thread.firstFrame, count, limit,
                          SampleKind::AMBIENT, threadIndex, processIndex) < count) {
            truncated = true;
        }
    }
}

void AmbientSamplingMultiProcess::pauseLocked()
{
    AmbientSamplingBase::pauseLocked();
    processMonitoring.clear();
    if (!paused) {
        paused = true;
        pauseTimeNanos = clusterNanos().value_or(0);
    }
}

void AmbientSamplingMultiProcess::fillPacket(Packet& packet,
                                             agent::communication::MessageAllocator& allocator)
{
    processMonitoring.buildProcesses(packet, allocator);
}

void AmbientSamplingMultiProcess::fillNodeThreads(const SampleTreeNode& node,
                                                  SampleNodeMessage& message,
                                                  agent::communication::MessageAllocator& allocator)
{
    writeNodeThreads(node, message, allocator, true);
}

void AmbientSamplingMultiProcess::reset()
{
    AmbientSamplingBase::reset();
    processMonitoring.reset();
    coolDownMillis =
        static_cast<std::int64_t>(flags->optionPythonStackSamplingAmbientSampleRateMillis.get()) *
            5 +
        1000;
}

} // namespace technology::python::sampling
