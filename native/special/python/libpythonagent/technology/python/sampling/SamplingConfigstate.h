#pragma once

#include <cstdint>

namespace technology::python::sampling {

/// What the sampling set-up decided: no native sampling, the native sampler runs, or sampling
/// is left to the Python side.
enum class SamplingConfigstate : std::int32_t { DISABLED = 0, NATIVE = 1, MANAGED = 2 };

} // namespace technology::python::sampling
