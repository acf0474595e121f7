/*
 * Gathers the threads seen in one sampling window, with their highest CPU readings, and turns them
 * into a protobuf message together with the CPU time the process used. Samples enter through
 * addThread, whose returned index stays valid until the next reset or clear. buildThreadMonitoring
 * subtracts the baselines from the readings and remembers the process CPU value it read. reset
 * then turns those values into the baselines of the next window, so it belongs after the build.
 */
#include <technology/python/sampling/AmbientThreadMonitoring.h>

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/SamplingLog.h>
#include <technology/python/sampling/StackSamplingMessages.h>
#include <technology/python/sampling/ThreadDataRegistry.h>

#include <osapi/Info.h>

namespace technology::python::sampling {

AmbientThreadMonitoring::AmbientThreadMonitoring(util::Log* log,
                                                 std::shared_ptr<PythonAgentFlags> flags,
                                                 std::shared_ptr<osapi::Info> osInfo)
    : m_log(log), m_debugLog(log, flags->debugPythonLogAmbientSampling), m_flags(std::move(flags)),
      m_osInfo(std::move(osInfo))
{
    // m_debugLog could still read flags in the initialiser list because it is declared before
    // m_flags, which takes the pointer over; the member order must stay that way.
    m_indexes.max_load_factor(1.0F);
    m_previousCpu.max_load_factor(1.0F);
    m_monitorThreads = m_flags->optionPythonStackSamplingEnableThreadMonitoring.get();
}

bool AmbientThreadMonitoring::monitoring() const
{
    // Switching the option off takes effect at once, but switching it on waits for the next reset,
    // so a window never starts collecting threads halfway.
    return m_monitorThreads && m_flags->optionPythonStackSamplingEnableThreadMonitoring.get();
}

std::int64_t AmbientThreadMonitoring::readProcessCpuMillis() const
{
    if (m_processCpuOverride.has_value()) {
        return *m_processCpuOverride;
    }
    osapi::info::CpuTimes times;
    const util::Result result =
        m_osInfo != nullptr ? m_osInfo->processCpuTimes(times) : util::Result();
    if (m_osInfo == nullptr || result.isError()) {
        logIfLoggable(m_log, util::Log::LEVEL_WARNING, "Error getting process cpu time: {}",
                      m_osInfo == nullptr ? std::string("no operating-system information")
                                          : result.message());
        return 0;
    }
    // Adding before dividing keeps fractions: 600000 user and 600000 system give 1, not 0.
    return (times.user + times.system) / 1000000;
}

std::int32_t AmbientThreadMonitoring::addThread(std::uint64_t threadId, std::int64_t cpuMillis,
                                                std::uint8_t kind, std::string_view name)
{
    // Zero stands for "not taken yet". This runs before the monitoring check because the process
    // CPU time is reported even when threads are not.
    if (m_processCpuAtStart == 0) {
        m_processCpuAtStart = readProcessCpuMillis();
    }
    if (!monitoring()) {
        return -1;
    }
    const auto found = m_indexes.find(threadId);
    if (found != m_indexes.end()) {
        Entry& entry = m_entries[static_cast<std::size_t>(found->second)];
        // A lower reading, such as 0 after a failed one, does not pull the value down.
        if (cpuMillis > entry.cpuMillis) {
            entry.cpuMillis = cpuMillis;
        }
        return found->second;
    }
    if (m_entries.size() >= MAX_THREADS) {
        return -1;
    }
    // The index is the position in m_entries, so entries must not be removed or reordered within a
    // window.
    const auto index = static_cast<std::int32_t>(m_entries.size());
    m_indexes.emplace(threadId, index);
    const std::string_view kept = cutThreadName(name);
    m_entries.push_back({threadId, cpuMillis, kind, std::string(kept)});
    logIfLoggable(m_debugLog.getLog(), util::Log::LEVEL_DEBUG,
                  "AmbientSampling: Adding thread to frame - id: {}, kind: {} name: {}", threadId,
                  static_cast<int>(kind), kept);
    // A thread's first window counts from its first sample.
    m_previousCpu.try_emplace(threadId, cpuMillis);
    return index;
}

agent::communication::UnpackedMessagePointer<Stacksampling__ThreadMonitoringProtoMsg>
AmbientThreadMonitoring::buildThreadMonitoring(agent::communication::MessageAllocator& allocator)
{
    auto message = messages::create<messages::ThreadMonitoring>(allocator);
    const std::int64_t cpu = readProcessCpuMillis();
    m_processCpuLast = cpu;
    // With a start of 500 and a failed read of 0 the difference is -500, and the field stays
    // unset.
    if (cpu - m_processCpuAtStart >= 0) {
        message->has_processcputimemillisused = 1;
        message->processcputimemillisused = cpu - m_processCpuAtStart;
    }
    if (!monitoring()) {
        return message;
    }
    for (const Entry& entry : m_entries) {
        auto info = messages::create<messages::ThreadInfo>(allocator);
        info->has_threadid = 1;
        info->threadid = entry.threadId;
        info->has_kind = 1;
        info->kind = static_cast<Stacksampling__ThreadKind>(entry.kind);
        // A baseline of 120 and a highest reading of 150 report 30; a difference of 0 leaves the
        // field unset.
        const auto previous = m_previousCpu.find(entry.threadId);
        const std::int64_t used =
            entry.cpuMillis - (previous != m_previousCpu.end() ? previous->second : 0);
        if (used != 0) {
            info->has_cputimemillisused = 1;
            info->cputimemillisused = static_cast<std::int32_t>(used);
        }
        info->name = messages::createName(allocator, entry.name).release();
        messages::append(allocator, message->thread, message->n_thread, info);
    }
    return message;
}

void AmbientThreadMonitoring::reset()
{
    // Threads absent from this window lose their baseline.
    m_previousCpu.clear();
    for (const Entry& entry : m_entries) {
        m_previousCpu[entry.threadId] = entry.cpuMillis;
    }
    m_monitorThreads = m_flags->optionPythonStackSamplingEnableThreadMonitoring.get();
    // Continuing from the last build's reading counts the CPU time spent between two windows in
    // the later one.
    m_processCpuAtStart = m_processCpuLast;
    m_indexes.clear();
    m_entries.clear();
}

void AmbientThreadMonitoring::clear()
{
    m_entries.clear();
    m_indexes.clear();
    m_previousCpu.clear();
    // Zero makes the next addThread read the process CPU time afresh, so time spent during a pause
    // is not counted.
    m_processCpuAtStart = 0;
    m_processCpuLast = 0;
}

} // namespace technology::python::sampling
