#pragma once

#include <util/RuntimeProperty.h>

namespace util::consumption {

/// How much self-monitoring measures: below 1 nothing; for scopes 1 counts executions, 2 adds
/// elapsed time, 3 and above add the thread's CPU time; threads are measured from 1 on.
inline constexpr RuntimePropertyDefinition<int> CONSUMPTION_LEVEL{
    "optionSelfMonitoringConsumptionLevelNative", 0};

inline constexpr int LEVEL_COUNT = 1;
inline constexpr int LEVEL_REAL_TIME = 2;
inline constexpr int LEVEL_CPU_TIME = 3;

} // namespace util::consumption
