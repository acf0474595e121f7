// The agent's creation, initialisation, shutdown and fork notification, and the release of the
// memory owners handed to the caller (paths and methods: PathExports.cpp; links and tags:
// TraceContextExports.cpp). Each export that takes the handle wears the frame of ExportFrame.h:
// the guard (null handle, halted agent: a silent refusal), then its body inside a catch-all
// region; what is caught is logged under the export's name and answered with the export's
// neutral value. Tracing exports also refuse while the agent has no tracing layer.
#include <sorbanixpython/Cleanup.h>
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/sampling/SampleReader.h>
#include <technology/python/sampling/cpy311/SampleReader.h>
#include <technology/python/sampling/cpy312/SampleReader.h>
#include <technology/python/sampling/cpy313/SampleReader.h>
#include <technology/python/sampling/cpy314/SampleReader.h>

#include <util/Log.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

using sorbanixpython::runExport;
using sorbanixpython::runVoidExport;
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

/// The stack-sample reader factories by ABI id (0 CPython 3.14 ... 3 CPython 3.11).
constexpr technology::python::sampling::SampleReaderCreatorFunc kSampleReaderFactories[] = {
    &technology::python::sampling::cpy314::createSampleReader,
    &technology::python::sampling::cpy313::createSampleReader,
    &technology::python::sampling::cpy312::createSampleReader,
    &technology::python::sampling::cpy311::createSampleReader};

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

namespace {

/// The shutdown itself, once the handle is closed: the calls of other threads that entered
/// before finish first (later ones are refused), then the agent shuts down and goes. When one
/// does not finish in time, or a halt came in meanwhile, the agent stays, switched off, as a
/// halted one does, and the answer is false.
bool shutDownClosedAgent(PythonAgent& agent)
{
    if (!agent.closeExports() || agent.isShutdownRequested()) {
        agent.requestShutdown();
        return false;
    }
    agent.shutdown();
    // The handle in front of the agent stays, closed: later calls are refused.
    delete &agent;
    return true;
}

} // namespace

ZQ_EXPORT bool kemu_shutdown_agent(PythonAgent* agent)
{
    // A halted agent refuses: it stays allocated, and its threads end with the process.
    return runExport("kemu_shutdown_agent", agent, false, false,
                     [](PythonAgent& a, util::Log* log) {
                         technology::python::AgentHandle* const handle = a.handle();
                         // One shutdown: a second one racing it is refused.
                         if (handle != nullptr && !handle->shut()) {
                             return false;
                         }
                         // Called back from inside another export of this thread (the
                         // configuration callback runs inside kemu_initialize_agent): that
                         // export still works on the agent, so the agent goes when it returns.
                         // The handle is closed already: no new call gets in meanwhile.
                         if (handle != nullptr && handle->deferShutdown()) {
                             util::Log::logMessage(
                                 log, util::Log::LEVEL_WARNING,
                                 "kemu_shutdown_agent called inside another export on the same "
                                 "thread (from a callback of the agent's): the agent shuts down "
                                 "when that export returns");
                             return true;
                         }
                         return shutDownClosedAgent(a);
                     });
}

void sorbanixpython::runDeferredShutdown(PythonAgent& agent, const char* outerExport) noexcept
{
    util::Log* const log = agent.getLog();
    try {
        if (util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(log, util::Log::LEVEL_INFO,
                                    "Shutting down at the end of {}, as kemu_shutdown_agent "
                                    "asked inside it",
                                    outerExport != nullptr ? outerExport : "(null)");
        }
        if (!shutDownClosedAgent(agent)) {
            util::Log::logMessage(log, util::Log::LEVEL_WARNING,
                                  "The deferred shutdown left the agent switched off and "
                                  "allocated");
        }
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_shutdown_agent (deferred)");
    }
}

ZQ_EXPORT void kemu_on_fork(PythonAgent* agent, int forkState)
{
    runVoidExport("kemu_on_fork", agent, [forkState](PythonAgent& a, util::Log*) {
        a.onPyFork(static_cast<technology::python::PyForkState>(forkState));
    });
}

ZQ_EXPORT void kemu_run_cleanup(sorbanixpython::Cleanup* cleanup)
{
    // No handle: owners outlive the agent. Their destructors only free memory. An owner
    // released before (or a pointer that never was one) is refused: freeing it would corrupt
    // the heap.
    if (cleanup == nullptr) {
        return;
    }
    if (!sorbanixpython::takeCleanup(cleanup)) {
        sorbanixpython::noteNoOwner("kemu_run_cleanup");
        return;
    }
    cleanup->release();
}
