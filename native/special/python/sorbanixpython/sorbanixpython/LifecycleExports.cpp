// Exports of the agent's state, role, configuration, log, serverless invocations and
// process-group technologies. Each wears the frame of ExportFrame.h; the few whose refusal
// values differ from the frame's neutral ones say so.
#include <sorbanixpython/Export.h>
#include <sorbanixpython/ExportFrame.h>
#include <sorbanixpython/LogText.h>

#include <agent/Configuration.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <basics/string/EncodedString.h>
#include <util/AgentLog.h>
#include <util/Preconditions.h>
#include <util/RuntimeConfig.h>

#include <cstddef>
#include <string>

using sorbanixpython::copyOutText;
using sorbanixpython::runExport;
using sorbanixpython::runVoidExport;
using technology::python::PythonAgent;

namespace {

constexpr int kStateRefused = -1;
// The `off` refusal. It stands for a halted agent and also for a handle that admits no more calls
// after the shutdown, so -2 alone does not tell the two apart.
constexpr int kStateHalted = -2;
// One answer for a refusal, a throwing body and a log that is no util::AgentLog; both log level
// exports return it in each of these cases.
constexpr int kLevelNone = util::Log::LEVEL_NONE;

/// The agent log behind the agent's util::Log, or null when it has none of that kind.
util::AgentLog* agentLogOf(util::Log* log) noexcept
{
    // dynamic_cast gives null for a null operand too, so an agent without a log needs no check of
    // its own.
    return dynamic_cast<util::AgentLog*>(log);
}

} // namespace

ZQ_EXPORT bool kemu_halt_agent(PythonAgent* agent)
{
    // false has several sources: halt() itself, a refused handle, an agent whose shutdown was
    // requested before (the frame turns it away, so halt() does not run), or an exception.
    return runExport("kemu_halt_agent", agent, false, false,
                     [](PythonAgent& a, util::Log*) { return a.halt(); });
}

ZQ_EXPORT void kemu_debug_finalize_worker_init(PythonAgent* agent)
{
    runVoidExport("kemu_debug_finalize_worker_init", agent, [](PythonAgent& a, util::Log*) {
        // Without a multi-process handler only the start of the worker threads is skipped; the
        // configuration step below still runs.
        if (agent::multiprocess::IMultiProcessHandler* handler = a.getMultiProcessHandler()) {
            (void)handler->startWorkerThreads();
        }
        // The configuration update's own step, without the interpreter's callbacks.
        (void)a.applyRuntimeConfigurationText();
    });
}

ZQ_EXPORT int kemu_get_agent_state(PythonAgent* agent)
{
    // The caller must tell a missing agent from a halted one; a failure answers as a missing
    // agent, with the frame's line.
    return sorbanixpython::runGuarded(
        sorbanixpython::Needs::AGENT, "kemu_get_agent_state", agent,
        sorbanixpython::Refusals<int>{kStateRefused, kStateHalted}, kStateRefused,
        [](PythonAgent& a, util::Log*) { return static_cast<int>(a.getAgentState()); });
}

ZQ_EXPORT int kemu_get_process_type(PythonAgent* agent)
{
    return runExport("kemu_get_process_type", agent, -1, -1, [](PythonAgent& a, util::Log*) {
        return static_cast<int>(a.getReportedProcessType());
    });
}

ZQ_EXPORT std::size_t kemu_get_agent_capabilities(PythonAgent* agent, char* buffer,
                                                  std::size_t capacity)
{
    // A caller may ask twice: with a null buffer for the size, then with a buffer that large. A
    // text of 5 characters returns 6 both times; with capacity 5 the buffer gets only a NUL and
    // the result is still 6, so a result above the capacity means the text was not copied. A
    // refusal or an exception returns 0 and leaves the buffer as it was.
    return runExport("kemu_get_agent_capabilities", agent, std::size_t{0}, std::size_t{0},
                     [buffer, capacity](PythonAgent& a, util::Log*) {
                         return copyOutText(a.getCapabilitiesText(), buffer, capacity);
                     });
}

ZQ_EXPORT std::size_t kemu_get_agent_runtime_config(PythonAgent* agent, char* buffer,
                                                    std::size_t capacity)
{
    return runExport("kemu_get_agent_runtime_config", agent, std::size_t{0}, std::size_t{0},
                     [buffer, capacity](PythonAgent& a, util::Log*) {
                         // The text is fetched anew on each call and nothing here holds it still
                         // between two calls, so the result of the copying call has to be compared
                         // with the capacity again.
                         return copyOutText(a.getRuntimeConfigurationText(), buffer, capacity);
                     });
}

ZQ_EXPORT int kemu_get_sampling_configstate(PythonAgent* agent)
{
    return runExport("kemu_get_sampling_configstate", agent, 0, 0, [](PythonAgent& a, util::Log*) {
        return static_cast<int>(a.samplingConfigstate);
    });
}

// The runtime getters register a name nobody registered yet with the type's default. The name
// is checked before it is used: a null name is bad input, answered with the neutral value.

ZQ_EXPORT bool kemu_get_agent_runtime_bool(PythonAgent* agent, const char* name)
{
    return runExport("kemu_get_agent_runtime_bool", agent, false, false,
                     [name](PythonAgent& a, util::Log*) {
                         // A null name throws here, so the frame logs it under the export's name
                         // and returns false. On a refused handle the body does not run and the
                         // name is not looked at.
                         UTIL_REQUIRE_ARGUMENT(name != nullptr);
                         return a.getRuntimeConfig().registerBoolean(name, false).get();
                     });
}

ZQ_EXPORT int kemu_get_agent_runtime_int(PythonAgent* agent, const char* name)
{
    return runExport("kemu_get_agent_runtime_int", agent, 0, 0, [name](PythonAgent& a, util::Log*) {
        UTIL_REQUIRE_ARGUMENT(name != nullptr);
        // The result 0 is ambiguous: a name just registered with the default, a stored 0, a
        // refusal and a failure read alike.
        return a.getRuntimeConfig().registerInteger(name, 0).get();
    });
}

ZQ_EXPORT std::size_t kemu_get_agent_runtime_str(PythonAgent* agent, char* buffer,
                                                 std::size_t capacity, const char* name)
{
    return runExport("kemu_get_agent_runtime_str", agent, std::size_t{0}, std::size_t{0},
                     [buffer, capacity, name](PythonAgent& a, util::Log*) {
                         UTIL_REQUIRE_ARGUMENT(name != nullptr);
                         // The named string keeps the characters alive while copyOutText reads
                         // them through its view. A name registered just now has the empty
                         // default, for which 1 is returned (the NUL alone), so 0 still means
                         // refused or failed.
                         const std::string value =
                             a.getRuntimeConfig().registerString(name, std::string()).get();
                         return copyOutText(value, buffer, capacity);
                     });
}

ZQ_EXPORT void kemu_log_message(PythonAgent* agent, int level, const char* message)
{
    runVoidExport("kemu_log_message", agent, [level, message](PythonAgent&, util::Log* log) {
        // Comes before the escaping, which builds a new string, so a message that is not loggable
        // is spared that work; the log is dereferenced only past this check.
        if (!util::Log::isLoggable(log, level)) {
            return;
        }
        // Written as it stands but for control characters: a line break taken from request
        // data must not start a line of its own in the log.
        const std::string text =
            sorbanixpython::escapeControlCharacters(sorbanixpython::nullSafeView(message));
        // c_str() loses nothing: the view ended at the message's first NUL, and the escaping adds
        // none. A null message is logged as an empty text.
        log->log(text.c_str(), level, util::AgentLog::CATEGORY_PYTHON);
    });
}

ZQ_EXPORT int kemu_get_console_log_level(PythonAgent* agent)
{
    return runExport("kemu_get_console_log_level", agent, kLevelNone, kLevelNone,
                     [](PythonAgent&, util::Log* log) {
                         const util::AgentLog* agentLog = agentLogOf(log);
                         return agentLog != nullptr ? agentLog->getConsoleLogLevel() : kLevelNone;
                     });
}

ZQ_EXPORT int kemu_get_file_log_level(PythonAgent* agent)
{
    return runExport("kemu_get_file_log_level", agent, kLevelNone, kLevelNone,
                     [](PythonAgent&, util::Log* log) {
                         const util::AgentLog* agentLog = agentLogOf(log);
                         return agentLog != nullptr ? agentLog->getFileLogLevel() : kLevelNone;
                     });
}

ZQ_EXPORT int kemu_get_faas_type(PythonAgent* agent)
{
    return runExport("kemu_get_faas_type", agent, 0, 0, [](PythonAgent& a, util::Log*) {
        const agent::Configuration* configuration = a.getConfiguration();
        // A missing configuration answers 0, the same number as a refusal or a failure.
        return configuration != nullptr
                   ? static_cast<int>(configuration->baseValues.serverless.kind)
                   : 0;
    });
}

ZQ_EXPORT void kemu_on_faas_invocation_enter(PythonAgent* agent)
{
    runVoidExport("kemu_on_faas_invocation_enter", agent,
                  [](PythonAgent& a, util::Log*) { a.onFaasInvocationEnter(); });
}

ZQ_EXPORT void kemu_on_faas_invocation_exit(PythonAgent* agent)
{
    runVoidExport("kemu_on_faas_invocation_exit", agent,
                  [](PythonAgent& a, util::Log*) { a.onFaasInvocationExit(); });
}

ZQ_EXPORT void kemu_notify_faas_ready(PythonAgent* agent)
{
    runVoidExport("kemu_notify_faas_ready", agent,
                  [](PythonAgent& a, util::Log*) { a.notifyFaasSensorReady(); });
}

ZQ_EXPORT void kemu_add_process_group_tech(PythonAgent* agent, unsigned type, const char* version,
                                           const char* edition)
{
    runVoidExport("kemu_add_process_group_tech", agent,
                  [type, version, edition](PythonAgent& a, util::Log*) {
                      const basics::string::EncodedString versionText(
                          std::string(sorbanixpython::nullSafeView(version)));
                      // addProcessGroupTechnology takes the edition before the version, the
                      // reverse of this export's parameters. Both are EncodedString, so a swap
                      // would compile unnoticed. The type is converted to a signed 32-bit number:
                      // 4294967295 arrives as -1.
                      const basics::string::EncodedString editionText(
                          std::string(sorbanixpython::nullSafeView(edition)));
                      (void)a.addProcessGroupTechnology(static_cast<std::int32_t>(type),
                                                        editionText, versionText);
                  });
}
