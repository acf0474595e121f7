#pragma once

// The autosensor: the stack the sampler captured of a thread that works inside a traced path
// becomes an autosensor sample of that path.

#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace correlation {
class Correlation;
}

namespace util {
class Log;
}

namespace technology::python::sampling {

/// The most frames one sample carries; a deeper stack keeps its outermost frames.
inline constexpr std::size_t MAX_AUTOSENSOR_FRAMES = 2048;

/// Hands the thread's captured frames (innermost first) to correlation as an undefined-type
/// sample with creation value 0, which goes to the current node of the path (or is refused).
/// Whether correlation took it; never throws.
bool attachAutoSensorSample(correlation::Correlation& correlation, correlation::HTrelline path,
                            std::uint64_t threadId,
                            std::span<const correlation::MethodId> frames) noexcept;

struct ThreadData;

/// One sampling cycle's share of the autosensor: every captured thread that works inside a
/// traced path gets its frames attached to that path; the debug lines say how it went.
class AutoSensorCycle {
public:
    /// enabled: the autosensor's state for the whole cycle. core may be null (no samples).
    /// debugLog: the log while the autosensor's debug switch is on, else null; verboseLog: the
    /// log while the verbose ambient switch is on as well, else null (successes go there,
    /// failures to debugLog).
    AutoSensorCycle(bool enabled, correlation::Correlation* core, util::Log* debugLog,
                    util::Log* verboseLog) noexcept;

    /// One captured thread (frames innermost first) with its registry entry, if any: attached
    /// when the cycle is on and the entry names an active path.
    void offer(std::uint64_t threadId, std::span<const correlation::MethodId> frames,
               const std::optional<ThreadData>& entry) noexcept;
    /// The cycle's summary line (capturedThreads: all threads of the capture).
    void finish(std::size_t capturedThreads) const noexcept;

    std::size_t attached() const noexcept { return m_attached; }
    std::size_t failed() const noexcept { return m_failed; }

private:
    bool m_enabled;
    correlation::Correlation* m_core;
    util::Log* m_debugLog;
    util::Log* m_verboseLog;
    std::size_t m_attached = 0;
    std::size_t m_failed = 0;
};

} // namespace technology::python::sampling
