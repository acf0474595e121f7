#pragma once

#include <technology/python/sampling/AmbientProcessMonitoring.h>
#include <technology/python/sampling/AmbientSamplingBase.h>
#include <technology/python/sampling/IPCStackSamples.h>

#include <cstdint>
#include <memory>

namespace technology::python::sampling {

/// The companion's ambient sampler, fed with the captures of the master and its workers: every
/// IPCStackSamples is one run. After a pause it drops records for a cool-down of five sample
/// periods and one second, so that captures still on their way do not start a new window.
class alignas(64) AmbientSamplingMultiProcess final
    : public AmbientSamplingBase<SampleTreeMultiProcess> {
public:
    /// The cool-down from construction to the first reset.
    static constexpr std::int64_t INITIAL_COOL_DOWN_MILLIS = 6000;

    AmbientSamplingMultiProcess(agent::IAgentModule& agent,
                                const agent::serveridlogic::ServerIdLogic* serverIds,
                                std::shared_ptr<PythonAgentFlags> flags);
    ~AmbientSamplingMultiProcess() = default;

    /// Folds one process's capture into the window. Its frames are reversed in place
    /// (outermost first). A record whose thread infos do not go one to one with its threads,
    /// or whose threads point outside its frames, is refused with a warning.
    void addIpcSamples(IPCStackSamples& samples);

    bool isPaused() const noexcept { return paused; }
    std::int64_t getCoolDownMillis() const noexcept { return coolDownMillis; }
    const AmbientProcessMonitoring& getProcessMonitoring() const noexcept
    {
        return processMonitoring;
    }

private:
    void pauseLocked() override;
    void fillPacket(Packet& packet, agent::communication::MessageAllocator& allocator) override;
    void fillNodeThreads(const SampleTreeNode& node, SampleNodeMessage& message,
                         agent::communication::MessageAllocator& allocator) override;
    void reset() override;

    /// Whether the record falls into the cool-down of a pause (and is to be dropped).
    bool inCoolDown();

    AmbientProcessMonitoring processMonitoring;
    bool paused = false;
    std::int64_t pauseTimeNanos = 0;
    std::int64_t coolDownMillis = INITIAL_COOL_DOWN_MILLIS;
};

} // namespace technology::python::sampling
