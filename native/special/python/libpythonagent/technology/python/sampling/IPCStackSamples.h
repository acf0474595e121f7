#pragma once

// The records by which the master and the workers of a forking server hand their stack
// captures, and the end of their ambient sampling, to the companion that samples for them all.

#include <technology/python/sampling/SampleReader.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace technology::python::sampling {

/// What the sending process knew of one captured thread.
struct IPCStackSampleThreadInfo {
    /// The thread's CPU time in milliseconds; 0 without a CPU clock or when reading it failed.
    std::int64_t cpuTimeMillis = 0;
    std::string name;
    /// A stacksampling.ThreadKind value.
    std::uint8_t kind = 0;
};

/// One capture of one process; its thread infos go with the captured threads one to one.
struct IPCStackSamples {
    std::int32_t pid = 0;
    /// User plus system CPU time of the process in milliseconds; 0 when the read failed.
    std::int64_t processCpuTimeMillis = 0;
    /// Frames innermost first.
    std::shared_ptr<CapturedInterpreterSample> samples;
    std::vector<IPCStackSampleThreadInfo> threadInfos;
};

/// The process whose ambient sampling was switched off.
struct IPCPauseAmbientSampling {
    std::int32_t pid = 0;
};

} // namespace technology::python::sampling
