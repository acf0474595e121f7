#pragma once

// The road of the content the interpreter's process produces (GC, heap and thread
// measurements, software components) to the process that reports it: the store exports call
// these, on the interpreter's threads; all of it goes through agent::PathAgent::propagateContent
// under the content domain Python.

#include <technology/python/PythonAgent.h>
#include <technology/python/PythonAgentFlags.h>
// The archive forms and item names of the content, which propagateContent needs.
#include <technology/python/PythonContentArchive.h>
#include <technology/python/dorv/PythonSoftwareComponent.h>
#include <technology/python/metrics/PythonMetrics.h>

#include <agent/ContentDomain.h>
#include <agent/PropagateContent.h>
#include <gsl/gsl.h>
#include <util/Demangle.h>
#include <util/IClockProvider.h>
#include <util/Log.h>
#include <util/Result.h>
#include <util/RuntimeProperty.h>

#include <fmt/format.h>

#include <string>
#include <typeinfo>
#include <utility>

#include <unistd.h>

namespace technology::python {

/// Which runtime properties govern a content type: the switch that writes its debug lines and,
/// for the measurements, the one that disables it.
template <typename T>
struct PythonContentFlags;

template <>
struct PythonContentFlags<metrics::PythonGcMeasurement> {
    static const util::RuntimeBooleanProperty& log(const PythonAgentFlags& f)
    {
        return f.debugPythonLogMetrics;
    }
    static const util::RuntimeBooleanProperty& disabled(const PythonAgentFlags& f)
    {
        return f.debugPythonDisableGcMetrics;
    }
};

template <>
struct PythonContentFlags<metrics::PythonThreadMeasurement> {
    static const util::RuntimeBooleanProperty& log(const PythonAgentFlags& f)
    {
        return f.debugPythonLogMetrics;
    }
    static const util::RuntimeBooleanProperty& disabled(const PythonAgentFlags& f)
    {
        return f.debugPythonDisableThreadMetrics;
    }
};

template <>
struct PythonContentFlags<metrics::PythonHeapMeasurement> {
    static const util::RuntimeBooleanProperty& log(const PythonAgentFlags& f)
    {
        return f.debugPythonLogMetrics;
    }
    static const util::RuntimeBooleanProperty& disabled(const PythonAgentFlags& f)
    {
        return f.debugPythonDisableHeapMetrics;
    }
};

template <>
struct PythonContentFlags<dorv::PythonSoftwareComponent> {
    static const util::RuntimeBooleanProperty& log(const PythonAgentFlags& f)
    {
        return f.debugLogSoftwareComponentExtractionNative;
    }
};

/// The agent's log while the type's debug switch is on, else null.
template <typename T>
util::Log* pythonContentDebugLog(PythonAgent& agent)
{
    return PythonContentFlags<T>::log(*agent.flags).get() ? agent.getLog() : nullptr;
}

namespace detail {

template <typename T>
std::string pythonContentText(const T& content)
{
    if constexpr (requires { content.toString(); }) {
        return content.toString();
    } else {
        return fmt::format("{}", content);
    }
}

} // namespace detail

/// Whether a measurement may travel: not before the agent knows cluster time (silently), and
/// not while the type's disable switch is on (with a debug line to the log, when given).
template <typename T>
bool isPythonContentPropagationEnabled(const T& /*content*/, gsl::not_null<PythonAgent*> agent,
                                       util::Log* log)
{
    if (!agent->isClusterTimeAvailable()) {
        return false;
    }
    if (PythonContentFlags<T>::disabled(*agent->flags).get()) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                    "{}: Content propagation is disabled for '{}'",
                                    "isPythonContentPropagationEnabled",
                                    util::demangle(typeid(T).name()));
        }
        return false;
    }
    return true;
}

/// Hands the content to agent::PathAgent::propagateContent under the domain Python. A failure
/// is only logged (to the log, when given): the caller goes on.
template <typename T>
void propagatePythonContent(const T& content, gsl::not_null<PythonAgent*> agent, util::Log* log)
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}: Try to propagate content: {}",
                                "propagatePythonContent", detail::pythonContentText(content));
    }
    const util::Result result = agent->propagateContent(agent::ContentDomain::Python, content);
    if (result.isError() && util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "{}: Failed to propagate content: {} - {}",
                                "propagatePythonContent", detail::pythonContentText(content),
                                result.message());
    }
}

/// What a metric store export does with its record: unless propagation of the measurement is
/// off, it travels in an envelope with the agent's cluster time and this process's id.
template <typename Metrics>
void propagatePythonMetrics(PythonAgent& agent, Metrics metrics)
{
    using Envelope =
        osmetrics::ProcessMeasurementEnvelope<util::IClockProvider::time_point, Metrics>;
    Envelope envelope;
    util::Log* log = pythonContentDebugLog<Envelope>(agent);
    if (!isPythonContentPropagationEnabled(envelope, &agent, log)) {
        return;
    }
    util::IClockProvider* clock = agent.getClockProvider();
    if (clock == nullptr) {
        return;
    }
    envelope.timePoint = clock->now();
    envelope.metrics = std::move(metrics);
    envelope.pid = static_cast<std::uint32_t>(::getpid());
    propagatePythonContent(envelope, &agent, log);
}

/// What the software-component store export does: the component travels, always.
inline void propagatePythonSoftwareComponent(PythonAgent& agent,
                                             dorv::PythonSoftwareComponent component)
{
    propagatePythonContent(component, &agent,
                           pythonContentDebugLog<dorv::PythonSoftwareComponent>(agent));
}

} // namespace technology::python
