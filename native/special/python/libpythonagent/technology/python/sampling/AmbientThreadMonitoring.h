#pragma once

#include <agent/communication/Message.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <stacksampling/ThreadMonitoringProtoMsg.pb-c.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace osapi {
class Info;
} // namespace osapi

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::sampling {

/// The threads one process showed in the current packet window, with kind, name and CPU time,
/// and the process's CPU time; builds the packet's stacksampling.ThreadMonitoringProtoMsg.
/// Used only on its ambient sampler's thread (under the sampler's lock): no lock of its own.
class AmbientThreadMonitoring {
public:
    using DebugLog = basics::logging::DebugLogger<util::RuntimeProperty<bool>>;

    /// Threads kept per window; a thread beyond it is sampled without thread information.
    static constexpr std::size_t MAX_THREADS = 2001;

    AmbientThreadMonitoring(util::Log* log, std::shared_ptr<PythonAgentFlags> flags,
                            std::shared_ptr<osapi::Info> osInfo);

    /// The thread's index in this window (added on first sight, its CPU raised to the highest
    /// value seen), or -1 while thread monitoring is off. The first call of a window takes the
    /// process CPU time at the window's start. The name is cut to MAX_THREAD_NAME_BYTES.
    std::int32_t addThread(std::uint64_t threadId, std::int64_t cpuMillis, std::uint8_t kind,
                           std::string_view name);
    /// The process CPU time in milliseconds: the override when set, else user plus system CPU
    /// time of this process; 0 (with a warning) when that cannot be read.
    std::int64_t readProcessCpuMillis() const;
    /// A process CPU time given from outside (the companion, for the process that sent it).
    void setProcessCpuOverride(std::int64_t cpuMillis) noexcept
    {
        m_processCpuOverride = cpuMillis;
    }
    /// The window's thread information; OutOfMessageBuffersException when the allocator refuses
    /// (nothing stays allocated then).
    agent::communication::UnpackedMessagePointer<Stacksampling__ThreadMonitoringProtoMsg>
    buildThreadMonitoring(agent::communication::MessageAllocator& allocator);
    /// End of a window: the threads' highest CPU values become the next window's baselines.
    void reset();
    /// Pause: everything forgotten, baselines included.
    void clear();

    std::size_t threadCount() const noexcept { return m_entries.size(); }

private:
    struct Entry {
        std::uint64_t threadId;
        std::int64_t cpuMillis;
        std::uint8_t kind;
        std::string name;
    };

    bool monitoring() const;

    std::unordered_map<std::uint64_t, std::int32_t> m_indexes;
    std::unordered_map<std::uint64_t, std::int64_t> m_previousCpu;
    std::vector<Entry> m_entries;
    std::int64_t m_processCpuAtStart = 0;
    std::int64_t m_processCpuLast = 0;
    std::optional<std::int64_t> m_processCpuOverride;
    bool m_monitorThreads = false;
    util::Log* m_log;
    DebugLog m_debugLog;
    std::shared_ptr<PythonAgentFlags> m_flags;
    std::shared_ptr<osapi::Info> m_osInfo;
};

} // namespace technology::python::sampling
