#pragma once

#include <technology/python/sampling/AmbientSamplingBase.h>
#include <technology/python/sampling/AmbientThreadMonitoring.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace technology::python::sampling {

/// The single-process ambient sampler, fed by the sampling module's thread and by the Python
/// side's exports. Its hot state is written by one thread at a time, so the object starts on
/// a cache line of its own.
class alignas(64) AmbientSampling final : public AmbientSamplingBase<SampleTree> {
public:
    /// serverIds may be null (no server id: packets are not sent).
    AmbientSampling(agent::IAgentModule& agent,
                    const agent::serveridlogic::ServerIdLogic* serverIds,
                    std::shared_ptr<PythonAgentFlags> flags);
    ~AmbientSampling() = default;

    /// One thread's stack, frames outermost first; thread id 0 carries no thread information.
    /// A negative count, or frames missing for a positive one, is refused with a warning.
    void addSample(std::uint64_t threadId, int kind, std::int64_t cpuMillis, std::string_view name,
                   const std::uint64_t* frames, std::int32_t count);

    const AmbientThreadMonitoring& getThreadMonitoring() const noexcept { return threadMonitoring; }

private:
    void pauseLocked() override;
    void fillPacket(Packet& packet, agent::communication::MessageAllocator& allocator) override;
    void fillNodeThreads(const SampleTreeNode& node, SampleNodeMessage& message,
                         agent::communication::MessageAllocator& allocator) override;
    void reset() override;

    AmbientThreadMonitoring threadMonitoring;
};

} // namespace technology::python::sampling
