#include <technology/python/sampling/AmbientSampling.h>

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/SamplingLog.h>

#include <agent/IAgentModule.h>

namespace technology::python::sampling {

AmbientSampling::AmbientSampling(agent::IAgentModule& agent,
                                 const agent::serveridlogic::ServerIdLogic* serverIds,
                                 std::shared_ptr<PythonAgentFlags> flags)
    : AmbientSamplingBase<SampleTree>(agent, serverIds, flags),
      threadMonitoring(agent.getLog(), std::move(flags), agent.getOsInfoShared())
{
}

void AmbientSampling::addSample(std::uint64_t threadId, int kind, std::int64_t cpuMillis,
                                std::string_view name, const std::uint64_t* frames,
                                std::int32_t count)
{
    if (count < 0 || (count > 0 && frames == nullptr)) {
        logIfLoggable(plainLog(), util::Log::LEVEL_WARNING,
                      "Dropping stack sample of TID {} with {} frames and frame pointer {}",
                      threadId, count, static_cast<const void*>(frames));
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (!startRun()) {
        return;
    }
    const std::int32_t threadIndex =
        threadId != 0
            ? threadMonitoring.addThread(threadId, cpuMillis, static_cast<std::uint8_t>(kind), name)
            : -1;
    if (tree.addStack(frames, count, depthLimit(), SampleKind::AMBIENT, threadIndex) < count) {
        truncated = true;
    }
}

void AmbientSampling::pauseLocked()
{
    AmbientSamplingBase::pauseLocked();
    threadMonitoring.clear();
}

void AmbientSampling::fillPacket(Packet& packet, agent::communication::MessageAllocator& allocator)
{
    packet.threadmonitoring = threadMonitoring.buildThreadMonitoring(allocator).release();
    packet.has_runcount = 1;
    packet.runcount = runCount;
}

void AmbientSampling::fillNodeThreads(const SampleTreeNode& node, SampleNodeMessage& message,
                                      agent::communication::MessageAllocator& allocator)
{
    writeNodeThreads(node, message, allocator, false);
}

void AmbientSampling::reset()
{
    AmbientSamplingBase::reset();
    threadMonitoring.reset();
}

} // namespace technology::python::sampling
