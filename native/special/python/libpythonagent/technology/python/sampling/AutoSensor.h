#pragma once

// The autosensor: the stack the sampler captured of a thread that works inside a traced path
// becomes an autosensor sample of that path.

#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace correlation {
class Correlation;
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

} // namespace technology::python::sampling
