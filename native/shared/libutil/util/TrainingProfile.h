#pragma once

// A profiled build's instrumented tree (scripts/profiled-build) writes each process's counts when
// the process exits. The agent's own processes (the watchdog, the companion) end with _exit,
// which writes none: they write them here first, so that their code is built from a profile too.
// Every other tree compiles this to nothing.

#if defined(ZQ_PROFILE_TRAINING)
extern "C" void __gcov_dump(void);
#endif

namespace util {

inline void writeTrainingProfile() noexcept
{
#if defined(ZQ_PROFILE_TRAINING)
    __gcov_dump();
#endif
}

} // namespace util
