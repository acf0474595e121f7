// Exports that take the agent handle. Each runs the guard (null handle, halted agent: a silent
// refusal), then its body inside a catch-all region; what is caught is logged under the
// export's name and answered with the export's neutral value.
#include <sorbanixpython/Export.h>

#include <technology/python/ExportLog.h>
#include <technology/python/MethodFlags.h>
#include <technology/python/PythonAgent.h>

#include <correlation/Correlation.h>
#include <correlation/Handles.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>
#include <util/Log.h>

#include <cstdint>
#include <utility>

using technology::python::PythonAgent;

namespace {

/// The agent's log and whether the export may go on. Reads only the shutdown-requested flag,
/// which turns from false to true once: no lock, no log line.
std::pair<util::Log*, bool> exportGuard(PythonAgent* agent) noexcept
{
    if (agent == nullptr || agent->isShutdownRequested()) {
        return {nullptr, false};
    }
    return {agent->getLog(), true};
}

} // namespace

ZQ_EXPORT PythonAgent* kemu_create_agent(const char* agentArguments, const char* abiTag,
                                         void (*configCallback)(const char*),
                                         void (*capabilitiesCallback)(const char*))
{
    try {
        return technology::python::createAgent(agentArguments, abiTag, configCallback,
                                               capabilitiesCallback);
    } catch (...) {
        // Logged by the creation under "createAgent".
        return nullptr;
    }
}

ZQ_EXPORT bool kemu_initialize_agent(PythonAgent* agent, const char* edition, const char* version)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return false;
    }
    try {
        if (agent->initialize(edition, version)) {
            return true;
        }
        util::Log::logMessage(log, util::Log::LEVEL_WARNING, "Agent initialization error.");
        return false;
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_initialize_agent");
        return false;
    }
}

ZQ_EXPORT bool kemu_shutdown_agent(PythonAgent* agent)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return false;
    }
    try {
        agent->shutdown();
        delete agent;
        return true;
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_shutdown_agent");
        return false;
    }
}

ZQ_EXPORT void kemu_on_fork(PythonAgent* agent, int forkState)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return;
    }
    try {
        agent->onPyFork(static_cast<technology::python::PyForkState>(forkState));
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_on_fork");
    }
}

ZQ_EXPORT correlation::HTrelline kemu_start_path(PythonAgent* agent, correlation::HLink link,
                                                 std::int32_t sensorId)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return 0;
    }
    try {
        static const correlation::ExternalPathData external;
        static const correlation::OptionalPathData optional;
        return agent->lazyGetCorrelation().startPath(sensorId, -1, link, external, optional);
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_start_path");
        return 0;
    }
}

ZQ_EXPORT correlation::HTrelline kemu_start_path_with_server_id(PythonAgent* agent,
                                                                correlation::HLink link,
                                                                std::int32_t sensorId,
                                                                std::int32_t serverId)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return 0;
    }
    try {
        correlation::ExternalPathData external;
        external.serverId = serverId;
        static const correlation::OptionalPathData optional;
        return agent->lazyGetCorrelation().startPath(sensorId, -1, link, external, optional);
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_start_path_with_server_id");
        return 0;
    }
}

ZQ_EXPORT void kemu_end_path(PythonAgent* agent, correlation::HTrelline path)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return;
    }
    try {
        agent->lazyGetCorrelation().endPath(path, -1);
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_end_path");
    }
}


ZQ_EXPORT correlation::SerialNo kemu_method_enter(PythonAgent* agent, correlation::HTrelline path,
                                                  correlation::MethodId methodId,
                                                  std::uint32_t flags)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return 0;
    }
    try {
        correlation::Correlation& core = agent->lazyGetCorrelation();
        correlation::MethodNodeParameter parameter;
        parameter.serialNo = core.nextNodeSerialNo();
        parameter.methodValue = technology::python::methodNodeFlagWord(flags);
        parameter.methodId = methodId;
        return core.methodEnter(path, parameter, true) ? parameter.serialNo : 0;
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_method_enter");
        return 0;
    }
}

ZQ_EXPORT bool kemu_method_exit(PythonAgent* agent, correlation::HTrelline path,
                                correlation::SerialNo serialNo)
{
    const auto [log, ok] = exportGuard(agent);
    if (!ok) {
        return false;
    }
    try {
        correlation::MethodNodeParameter parameter;
        parameter.serialNo = serialNo;
        return agent->lazyGetCorrelation().methodExitInternal(path, parameter, false);
    } catch (...) {
        technology::python::logCurrentException(log, "kemu_method_exit");
        return false;
    }
}
