#include <technology/python/sampling/AmbientProcessMonitoring.h>

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/StackSamplingMessages.h>

#include <algorithm>

namespace technology::python::sampling {

AmbientProcessMonitoring::AmbientProcessMonitoring(util::Log* log,
                                                   std::shared_ptr<PythonAgentFlags> flags,
                                                   std::shared_ptr<osapi::Info> osInfo)
    : m_log(log), m_debugLog(log, flags->debugPythonLogAmbientSampling), m_flags(std::move(flags)),
      m_osInfo(std::move(osInfo))
{
    m_indexes.max_load_factor(1.0F);
}

std::pair<std::shared_ptr<AmbientThreadMonitoring>, std::int32_t>
AmbientProcessMonitoring::getProcess(std::int32_t pid, bool countRun)
{
    const auto found = m_indexes.find(pid);
    if (found != m_indexes.end()) {
        ProcessEntry& entry = m_current[static_cast<std::size_t>(found->second)];
        if (countRun) {
            ++entry.runCount;
        }
        return {entry.monitor, found->second};
    }
    if (m_current.size() >= MAX_PROCESSES) {
        return {nullptr, -1};
    }
    std::shared_ptr<AmbientThreadMonitoring> monitor;
    const auto previous = std::find_if(m_previous.begin(), m_previous.end(),
                                       [pid](const ProcessEntry& e) { return e.pid == pid; });
    if (previous != m_previous.end()) {
        monitor = previous->monitor;
    } else {
        monitor = std::make_shared<AmbientThreadMonitoring>(m_log, m_flags, m_osInfo);
    }
    const auto index = static_cast<std::int32_t>(m_current.size());
    m_indexes.emplace(pid, index);
    m_current.push_back({pid, countRun ? 1 : 0, monitor});
    return {std::move(monitor), index};
}

void AmbientProcessMonitoring::buildProcesses(Stacksampling__AmbientStackSamplingPacket& packet,
                                              agent::communication::MessageAllocator& allocator)
{
    for (const ProcessEntry& entry : m_current) {
        auto process = messages::create<messages::Process>(allocator);
        process->threadmonitoring = entry.monitor->buildThreadMonitoring(allocator).release();
        process->has_pid = 1;
        process->pid = entry.pid;
        process->has_runcount = 1;
        process->runcount = entry.runCount;
        messages::append(allocator, packet.process, packet.n_process, process);
    }
}

void AmbientProcessMonitoring::reset()
{
    for (const ProcessEntry& entry : m_current) {
        entry.monitor->reset();
    }
    m_previous = std::move(m_current);
    m_current.clear();
    m_indexes.clear();
}

void AmbientProcessMonitoring::clear()
{
    m_indexes.clear();
    m_previous.clear();
    m_current.clear();
}

} // namespace technology::python::sampling
