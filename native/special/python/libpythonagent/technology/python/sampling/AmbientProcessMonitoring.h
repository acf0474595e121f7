#pragma once

#include <technology/python/sampling/AmbientThreadMonitoring.h>

#include <stacksampling/AmbientStackSamplingPacket.pb-c.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace technology::python::sampling {

/// In the companion of a forking server: the processes whose samples reached the current
/// window, in order of first arrival, each with its run count and thread monitor. A process
/// that sends again in the next window gets its monitor back, with its CPU baselines; one that
/// stops sending keeps it for one window only. Used only under its sampler's lock.
class AmbientProcessMonitoring {
public:
    /// Processes kept per window; records of further processes are refused by the caller.
    static constexpr std::size_t MAX_PROCESSES = 1024;

    AmbientProcessMonitoring(util::Log* log, std::shared_ptr<PythonAgentFlags> flags,
                             std::shared_ptr<osapi::Info> osInfo);

    /// The process's thread monitor and its index in the window (added on first sight with a
    /// run count of 1 or 0); countRun adds a run to a known process. {null, -1} when the window
    /// holds MAX_PROCESSES other processes already.
    std::pair<std::shared_ptr<AmbientThreadMonitoring>, std::int32_t> getProcess(std::int32_t pid,
                                                                                 bool countRun);
    /// The packet's process list: one entry per process of the window, in order.
    void buildProcesses(Stacksampling__AmbientStackSamplingPacket& packet,
                        agent::communication::MessageAllocator& allocator);
    /// End of a window: every monitor of the window is reset and kept for one more window.
    void reset();
    /// Pause: all processes and monitors are released.
    void clear();

    std::size_t processCount() const noexcept { return m_current.size(); }

private:
    struct ProcessEntry {
        std::int32_t pid;
        std::int32_t runCount;
        std::shared_ptr<AmbientThreadMonitoring> monitor;
    };

    util::Log* m_log;
    AmbientThreadMonitoring::DebugLog m_debugLog;
    std::shared_ptr<PythonAgentFlags> m_flags;
    std::shared_ptr<osapi::Info> m_osInfo;
    std::unordered_map<std::int32_t, std::int32_t> m_indexes;
    std::vector<ProcessEntry> m_previous;
    std::vector<ProcessEntry> m_current;
};

} // namespace technology::python::sampling
