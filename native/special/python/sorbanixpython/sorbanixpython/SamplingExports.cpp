// The thread registry, ambient-sampling, metric and software-component exports. Contracts in
// SamplingExports.h.
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>
#include <sorbanixpython/SamplingExports.h>

#include <technology/python/ContentPropagation.h>
#include <technology/python/PythonAgent.h>
#include <technology/python/dorv/PythonSoftwareComponent.h>
#include <technology/python/metrics/PythonMetrics.h>
#include <technology/python/sampling/AmbientSampling.h>
#include <technology/python/sampling/SamplingConfigstate.h>
#include <technology/python/sampling/ThreadDataRegistry.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

using correlation::HTrelline;
using sorbanixpython::runExport;
using sorbanixpython::runVoidExport;
using technology::python::PythonAgent;

namespace {

namespace sampling = technology::python::sampling;

/// The ambient sampler of the Python side, or null (with one warning per agent) while sampling
/// is not left to it: the native sampler and the exports would interleave their runs in one
/// tree.
sampling::AmbientSampling* managedAmbientSampling(PythonAgent& agent, util::Log* log,
                                                  const char* exportName)
{
    const sampling::SamplingConfigstate state = agent.samplingConfigstate;
    if (state == sampling::SamplingConfigstate::MANAGED) {
        return agent.getAmbientSampling();
    }
    if (!agent.ambientExportRefusalLogged.exchange(true)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                "{}: refused, the sampling state is {}, not 2 (managed)",
                                exportName, static_cast<int>(state));
    }
    return nullptr;
}

} // namespace

ZQ_EXPORT void kemu_store_gc_metrics(PythonAgent* agent, std::uint64_t collections0,
                                     std::uint64_t collected0, std::uint64_t uncollectable0,
                                     std::uint64_t collections1, std::uint64_t collected1,
                                     std::uint64_t uncollectable1, std::uint64_t collections2,
                                     std::uint64_t collected2, std::uint64_t uncollectable2,
                                     std::uint64_t timeMs0, std::uint64_t timeMs1,
                                     std::uint64_t timeMs2)
{
    runVoidExport("kemu_store_gc_metrics", agent, [=](PythonAgent& a, util::Log*) {
        // The caller's order is by generation; the record's by counter.
        technology::python::metrics::PythonGcMetrics metrics;
        metrics.collectionCount = {collections0, collections1, collections2};
        metrics.collectedObjects = {collected0, collected1, collected2};
        metrics.uncollectableObjects = {uncollectable0, uncollectable1, uncollectable2};
        metrics.collectionTimeMs = {timeMs0, timeMs1, timeMs2};
        technology::python::propagatePythonMetrics(a, metrics);
    });
}

ZQ_EXPORT void kemu_store_heap_metrics(PythonAgent* agent, std::uint64_t allocatedBlocks)
{
    runVoidExport("kemu_store_heap_metrics", agent, [=](PythonAgent& a, util::Log*) {
        technology::python::metrics::PythonHeapMetrics metrics;
        metrics.allocatedBlocks = allocatedBlocks;
        technology::python::propagatePythonMetrics(a, metrics);
    });
}

ZQ_EXPORT void kemu_store_thread_metrics(PythonAgent* agent, std::uint64_t activeThreads)
{
    runVoidExport("kemu_store_thread_metrics", agent, [=](PythonAgent& a, util::Log*) {
        technology::python::metrics::PythonThreadMetrics metrics;
        metrics.active = static_cast<std::uint32_t>(activeThreads);
        technology::python::propagatePythonMetrics(a, metrics);
    });
}

ZQ_EXPORT void kemu_store_software_component(PythonAgent* agent, const char* name,
                                             const char* version, const char* location)
{
    runVoidExport("kemu_store_software_component", agent, [=](PythonAgent& a, util::Log*) {
        UTIL_REQUIRE_ARGUMENT(name != nullptr);
        UTIL_REQUIRE_ARGUMENT(version != nullptr);
        UTIL_REQUIRE_ARGUMENT(location != nullptr);
        technology::python::dorv::PythonSoftwareComponent component;
        component.name = name;
        component.version = version;
        component.location = location;
        technology::python::propagatePythonSoftwareComponent(a, std::move(component));
    });
}

ZQ_EXPORT void kemu_register_thread_for_monitoring(PythonAgent* agent, std::uint64_t threadId,
                                                   int kind, int cpuClockId, const char* threadName)
{
    runVoidExport("kemu_register_thread_for_monitoring", agent, [=](PythonAgent& a, util::Log*) {
        UTIL_REQUIRE_ARGUMENT(threadName != nullptr);
        a.getThreadDataRegistry()->lock()->registerThread(threadId, static_cast<std::uint8_t>(kind),
                                                          cpuClockId, std::string_view(threadName));
    });
}

ZQ_EXPORT void kemu_unregister_thread_from_monitoring(PythonAgent* agent, std::uint64_t threadId)
{
    runVoidExport("kemu_unregister_thread_from_monitoring", agent, [=](PythonAgent& a, util::Log*) {
        a.getThreadDataRegistry()->lock()->unregisterThread(threadId);
    });
}

ZQ_EXPORT int kemu_track_thread_active_path(PythonAgent* agent, std::uint64_t threadId,
                                            HTrelline path)
{
    return runExport("kemu_track_thread_active_path", agent, 0, 0, [=](PythonAgent& a, util::Log*) {
        return a.getThreadDataRegistry()->lock()->setActivePath(threadId, path) ? 1 : 0;
    });
}

ZQ_EXPORT void kemu_pause_ambient_sampling(PythonAgent* agent)
{
    runVoidExport("kemu_pause_ambient_sampling", agent, [](PythonAgent& a, util::Log* log) {
        if (sampling::AmbientSampling* ambient =
                managedAmbientSampling(a, log, "kemu_pause_ambient_sampling")) {
            ambient->pause();
        }
    });
}

ZQ_EXPORT void kemu_store_ambient_sampling_stacksample(PythonAgent* agent, std::uint64_t threadId,
                                                       int kind, std::int64_t cpuTimeMillis,
                                                       const char* threadName,
                                                       const std::uint64_t* methodIds,
                                                       int frameCount, bool endOfRun)
{
    runVoidExport("kemu_store_ambient_sampling_stacksample", agent,
                  [=](PythonAgent& a, util::Log* log) {
                      UTIL_REQUIRE_ARGUMENT(threadName != nullptr);
                      UTIL_REQUIRE_ARGUMENT(frameCount >= 0);
                      UTIL_REQUIRE_ARGUMENT(frameCount == 0 || methodIds != nullptr);
                      sampling::AmbientSampling* ambient =
                          managedAmbientSampling(a, log, "kemu_store_ambient_sampling_stacksample");
                      if (ambient == nullptr) {
                          return;
                      }
                      ambient->addSample(threadId, static_cast<std::uint8_t>(kind), cpuTimeMillis,
                                         std::string_view(threadName), methodIds, frameCount);
                      if (endOfRun) {
                          ambient->endRun();
                      }
                  });
}
