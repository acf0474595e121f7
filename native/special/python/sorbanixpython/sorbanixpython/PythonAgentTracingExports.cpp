// Exports that take the agent handle: the life cycle, paths and methods, and the release of the
// memory owners handed to the caller. Each wears the frame of ExportFrame.h: the guard (null
// handle, halted agent: a silent refusal), then its body inside a catch-all region; what is
// caught is logged under the export's name and answered with the export's neutral value.
// Tracing exports also refuse while the agent has no tracing layer.
#include <sorbanixpython/Cleanup.h>
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>

#include <technology/python/MethodFlags.h>
#include <technology/python/PythonAgent.h>
#include <technology/python/sampling/SampleReader.h>

#include <correlation/Correlation.h>
#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>
#include <util/Log.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

using sorbanixpython::runExport;
using sorbanixpython::runTracingExport;
using sorbanixpython::runVoidExport;
using sorbanixpython::runVoidTracingExport;
using technology::python::PythonAgent;

ZQ_EXPORT PythonAgent* kemu_create_agent(const char* agentArguments, const char* abiTag,
                                         void (*configCallback)(const char*),
                                         void (*capabilitiesCallback)(const char*))
{
    // The creation logs its own failure under "createAgent"; the export adds no line.
    return sorbanixpython::runUnguardedExport(
        "kemu_create_agent", nullptr, static_cast<PythonAgent*>(nullptr), [&] {
            return technology::python::createAgent(agentArguments, abiTag, configCallback,
                                                   capabilitiesCallback);
        });
}

namespace {

/// The stack-sample reader factories by ABI id (0 CPython 3.14 ... 3 CPython 3.11). The
/// per-version readers are not built yet: no id has a factory so far, and the agent initialises
/// without native sampling.
constexpr technology::python::sampling::SampleReaderCreatorFunc kSampleReaderFactories[] = {
    nullptr, nullptr, nullptr, nullptr};

technology::python::sampling::SampleReaderCreatorFunc
sampleReaderFactoryFor(std::optional<technology::python::PyAbiId> abiId) noexcept
{
    if (!abiId.has_value()) {
        return nullptr;
    }
    const auto index = static_cast<std::size_t>(*abiId);
    return index < std::size(kSampleReaderFactories) ? kSampleReaderFactories[index] : nullptr;
}

} // namespace

ZQ_EXPORT bool kemu_initialize_agent(PythonAgent* agent, const char* edition, const char* version)
{
    return runExport("kemu_initialize_agent", agent, false, false,
                     [edition, version](PythonAgent& a, util::Log* log) {
                         if (a.initialize(edition, version, sampleReaderFactoryFor(a.abiId))) {
                             return true;
                         }
                         util::Log::logMessage(log, util::Log::LEVEL_WARNING,
                                               "Agent initialization error.");
                         return false;
                     });
}

ZQ_EXPORT bool kemu_shutdown_agent(PythonAgent* agent)
{
    // A halted agent refuses: it stays allocated, and its threads end with the process.
    return runExport("kemu_shutdown_agent", agent, false, false, [](PythonAgent& a, util::Log*) {
        a.shutdown();
        delete &a;
        return true;
    });
}

ZQ_EXPORT void kemu_on_fork(PythonAgent* agent, int forkState)
{
    runVoidExport("kemu_on_fork", agent, [forkState](PythonAgent& a, util::Log*) {
        a.onPyFork(static_cast<technology::python::PyForkState>(forkState));
    });
}

ZQ_EXPORT void kemu_run_cleanup(sorbanixpython::Cleanup* cleanup)
{
    // No handle: owners outlive the agent. Their destructors only free memory.
    delete cleanup;
}

ZQ_EXPORT correlation::HTrelline kemu_start_path(PythonAgent* agent, correlation::HLink link,
                                                 std::int32_t sensorId)
{
    return runTracingExport(
        "kemu_start_path", agent, correlation::HTrelline{0}, correlation::HTrelline{0},
        [link, sensorId](PythonAgent& a, util::Log*) {
            static const correlation::ExternalPathData external;
            static const correlation::OptionalPathData optional;
            return a.lazyGetCorrelation().startPath(sensorId, -1, link, external, optional);
        });
}

ZQ_EXPORT correlation::HTrelline kemu_start_path_with_server_id(PythonAgent* agent,
                                                                correlation::HLink link,
                                                                std::int32_t sensorId,
                                                                std::int32_t serverId)
{
    return runTracingExport(
        "kemu_start_path_with_server_id", agent, correlation::HTrelline{0},
        correlation::HTrelline{0}, [link, sensorId, serverId](PythonAgent& a, util::Log*) {
            correlation::ExternalPathData external;
            external.serverId = serverId;
            static const correlation::OptionalPathData optional;
            return a.lazyGetCorrelation().startPath(sensorId, -1, link, external, optional);
        });
}

ZQ_EXPORT void kemu_end_path(PythonAgent* agent, correlation::HTrelline path)
{
    runVoidTracingExport("kemu_end_path", agent, [path](PythonAgent& a, util::Log*) {
        a.lazyGetCorrelation().endPath(path, -1);
    });
}

ZQ_EXPORT correlation::SerialNo kemu_method_enter(PythonAgent* agent, correlation::HTrelline path,
                                                  correlation::MethodId methodId,
                                                  std::uint32_t flags)
{
    return runTracingExport(
        "kemu_method_enter", agent, correlation::SerialNo{0}, correlation::SerialNo{0},
        [path, methodId, flags](PythonAgent& a, util::Log*) {
            correlation::Correlation& core = a.lazyGetCorrelation();
            correlation::MethodNodeParameter parameter;
            parameter.serialNo = core.nextNodeSerialNo();
            parameter.methodValue = technology::python::methodNodeFlagWord(flags);
            parameter.methodId = methodId;
            return core.methodEnter(path, parameter, true) ? parameter.serialNo
                                                           : correlation::SerialNo{0};
        });
}

ZQ_EXPORT bool kemu_method_exit(PythonAgent* agent, correlation::HTrelline path,
                                correlation::SerialNo serialNo)
{
    return runTracingExport(
        "kemu_method_exit", agent, false, false, [path, serialNo](PythonAgent& a, util::Log*) {
            correlation::MethodNodeParameter parameter;
            parameter.serialNo = serialNo;
            return a.lazyGetCorrelation().methodExitInternal(path, parameter, false);
        });
}
