#pragma once

// The exports through which the Python side pushes what it measures itself (garbage-collector,
// heap and thread metrics, software components), names the threads it wants sampled and the
// path active on each, and, when sampling is left to it, feeds its own stack samples
// (SamplingExports.cpp). Every one takes the agent handle first, refuses silently (nothing, or
// 0) while the handle is null or the agent halted, and logs what its body throws once under
// its own name, answering the same neutral value. Thread ids, kinds and paths are taken as they
// come: an unknown thread or a stale path is no fault of the interpreter's.

#include <correlation/Handles.h>

#include <cstdint>

namespace technology::python {
class PythonAgent;
} // namespace technology::python

extern "C" {

using KemuAgent = technology::python::PythonAgent;

/// The caller passes, generation by generation, (collections, collected, uncollectable), then
/// the three collection times. Dropped silently while the agent knows no cluster time.
void kemu_store_gc_metrics(KemuAgent* agent, std::uint64_t collections0, std::uint64_t collected0,
                           std::uint64_t uncollectable0, std::uint64_t collections1,
                           std::uint64_t collected1, std::uint64_t uncollectable1,
                           std::uint64_t collections2, std::uint64_t collected2,
                           std::uint64_t uncollectable2, std::uint64_t timeMs0,
                           std::uint64_t timeMs1, std::uint64_t timeMs2);
void kemu_store_heap_metrics(KemuAgent* agent, std::uint64_t allocatedBlocks);
/// Only the low 32 bits of the count are kept.
void kemu_store_thread_metrics(KemuAgent* agent, std::uint64_t activeThreads);
/// None of the three texts may be null (logged, nothing stored).
void kemu_store_software_component(KemuAgent* agent, const char* name, const char* version,
                                   const char* location);

/// 0 native sampling off, 1 the native sampler runs, 2 sampling is left to the Python side;
/// 0 when refused.
int kemu_get_sampling_configstate(KemuAgent* agent);

/// The thread name must not be null (logged, nothing registered); the kind keeps its low 8
/// bits. A thread already registered keeps its first kind, clock and name.
void kemu_register_thread_for_monitoring(KemuAgent* agent, std::uint64_t threadId, int kind,
                                         int cpuClockId, const char* threadName);
void kemu_unregister_thread_from_monitoring(KemuAgent* agent, std::uint64_t threadId);
/// 1 when the thread is registered and now carries the path (0 clears it), else 0.
int kemu_track_thread_active_path(KemuAgent* agent, std::uint64_t threadId,
                                  correlation::HTrelline path);

// Ambient sampling by the Python side: only while the state is 2 (refused otherwise, with one
// warning per agent), so that the native sampler never feeds the same sampler. The caller
// must not call these two concurrently with each other.

void kemu_pause_ambient_sampling(KemuAgent* agent);
/// One thread's stack, method ids outermost first; thread id 0 carries no thread information.
/// The name must not be null, nor the ids with a positive count; a negative count is refused.
/// The kind keeps its low 8 bits. endOfRun ends the sampling run after this stack.
void kemu_store_ambient_sampling_stacksample(KemuAgent* agent, std::uint64_t threadId, int kind,
                                             std::int64_t cpuTimeMillis, const char* threadName,
                                             const std::uint64_t* methodIds, int frameCount,
                                             bool endOfRun);

} // extern "C"
