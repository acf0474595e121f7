#pragma once

// The frame every export that takes the agent handle wears: the guard (null handle or halted
// agent: a silent refusal; a pointer that is no handle, or a call after the shutdown: a
// refusal with one line), the call's entry into the handle that keeps the agent alive until
// the body has returned, the catch-all around the body with its log line under the export's
// name, the neutral values, and the convention for texts copied into the caller's buffer.
// Nothing may unwind into the interpreter, so the frame functions are noexcept and a body can
// only leave them through a return.

#include <technology/python/AgentHandle.h>
#include <technology/python/ExportLog.h>
#include <technology/python/PythonAgent.h>

#include <util/Log.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sorbanixpython {

using technology::python::PythonAgent;

/// Whether the agent's initialisation got as far as the tracing layer (it is made last): a path
/// never opens on an agent that was never initialised or whose initialisation failed before.
inline bool hasTracingLayer(PythonAgent& agent) noexcept
{
    return agent.correlation != nullptr;
}

/// The tracing layer of an agent that passed the tracing guard.
inline technology::python::tracing::PythonCorrelation& tracingLayer(PythonAgent& agent) noexcept
{
    return *agent.correlation;
}

/// What an export asks of the agent besides a valid, open handle.
enum class Needs {
    /// An agent that is not halted.
    AGENT,
    /// Besides, its tracing layer: an agent without it refuses silently.
    TRACING,
};

/// The result type of an export that returns nothing.
struct NoResult {};

/// The shutdown a kemu_shutdown_agent inside another export of the same thread left to that
/// export, run at its end (`outerExport` is its name): the agent goes as in kemu_shutdown_agent.
void runDeferredShutdown(PythonAgent& agent, const char* outerExport) noexcept;

/// The refusal values of an export: most answer both alike.
template <class Result>
struct Refusals {
    /// A null handle, or a pointer that is no handle.
    Result missing;
    /// An agent shut down, halted, or without what the export needs.
    Result off;
};

/// Runs `body(agent, log)` for the export `name` inside the agent's handle. Refused without
/// a line: a null handle, a halted agent, one without what `needs` asks. Refused with one line:
/// a pointer that is no handle, the first call after the shutdown. `failed` (with the
/// exception logged under `name`) when the body throws. The agent lives until the body has
/// returned: a shutdown waits for it.
template <class Result, class Body>
Result runGuarded(Needs needs, const char* name, PythonAgent* agent, Refusals<Result> refused,
                  Result failed, Body&& body) noexcept
{
    if (agent == nullptr) {
        return refused.missing;
    }
    technology::python::AgentHandle* const handle = technology::python::AgentHandle::of(agent);
    if (handle == nullptr) [[unlikely]] {
        technology::python::AgentHandle::noteGarbage(name, agent);
        return refused.missing;
    }
    const technology::python::ExportCall call(*handle);
    if (!call.admitted()) [[unlikely]] {
        handle->noteLateCall(name);
        return refused.off;
    }
    if (agent->isShutdownRequested() || (needs == Needs::TRACING && !hasTracingLayer(*agent))) {
        return refused.off;
    }
    util::Log* const log = agent->getLog();
    const Result result = [&]() noexcept -> Result {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body, PythonAgent&, util::Log*>>) {
                std::forward<Body>(body)(*agent, log);
                return Result{};
            } else {
                return std::forward<Body>(body)(*agent, log);
            }
        } catch (...) {
            technology::python::logCurrentException(log, name);
            return failed;
        }
    }();
    // Closed during the body: a shutdown from a callback inside it may be this call's to run.
    if (!handle->isOpen()) [[unlikely]] {
        if (handle->takeDeferredShutdown()) {
            runDeferredShutdown(*agent, name);
        }
    }
    return result;
}

template <class Result, class Body>
Result runExport(const char* name, PythonAgent* agent, Result refused, Result failed,
                 Body&& body) noexcept
{
    return runGuarded(Needs::AGENT, name, agent, Refusals<Result>{refused, refused}, failed,
                      std::forward<Body>(body));
}

template <class Body>
void runVoidExport(const char* name, PythonAgent* agent, Body&& body) noexcept
{
    (void)runGuarded(Needs::AGENT, name, agent, Refusals<NoResult>{}, NoResult{},
                     std::forward<Body>(body));
}

template <class Result, class Body>
Result runTracingExport(const char* name, PythonAgent* agent, Result refused, Result failed,
                        Body&& body) noexcept
{
    return runGuarded(Needs::TRACING, name, agent, Refusals<Result>{refused, refused}, failed,
                      std::forward<Body>(body));
}

template <class Body>
void runVoidTracingExport(const char* name, PythonAgent* agent, Body&& body) noexcept
{
    (void)runGuarded(Needs::TRACING, name, agent, Refusals<NoResult>{}, NoResult{},
                     std::forward<Body>(body));
}

/// The frame of an export without a handle: only the catch-all, logging to `log` (may be null).
template <class Result, class Body>
Result runUnguardedExport(const char* name, util::Log* log, Result failed, Body&& body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        technology::python::logCurrentException(log, name);
        return failed;
    }
}

/// 0 for a null text (an export that takes null as the empty text).
inline std::size_t nullSafeLength(const char* text) noexcept
{
    return text == nullptr ? 0 : std::strlen(text);
}

inline std::string_view nullSafeView(const char* text) noexcept
{
    return text == nullptr ? std::string_view() : std::string_view(text);
}

/// The output-text convention: copies `text` with its NUL when `capacity` holds it, writes an
/// empty text into a too small non-empty buffer, nothing into a null one; returns the size the
/// text needs (length + 1) in every case, so that 0 always means a failed export.
inline std::size_t copyOutText(std::string_view text, char* destination,
                               std::size_t capacity) noexcept
{
    const std::size_t size = text.size() + 1;
    if (destination == nullptr) {
        return size;
    }
    if (capacity >= size) {
        std::memcpy(destination, text.data(), text.size());
        destination[text.size()] = '\0';
    } else if (capacity > 0) {
        destination[0] = '\0';
    }
    return size;
}

} // namespace sorbanixpython
