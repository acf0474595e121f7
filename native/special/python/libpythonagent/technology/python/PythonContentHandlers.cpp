#include <technology/python/PythonContentHandlers.h>

#include <technology/python/PythonAgent.h>
#include <technology/python/PythonContentArchive.h>
#include <technology/python/dorv/PythonSoftwareComponentReporter.h>
#include <technology/python/sampling/AmbientSamplingMultiProcess.h>

#include <agent/AgentContentHandlers.h>
#include <agent/ContentDomain.h>
#include <agent/ProcessType.h>

#include <functional>
#include <memory>

namespace technology::python {

namespace {

constexpr agent::ContentDomain PYTHON = agent::ContentDomain::Python;

void registerMeasurementHandlers(PythonAgent& agent, metrics::PythonMetricsCollector& collector)
{
    metrics::PythonMetricsCollector* target = &collector;
    agent.registerContentHandler<metrics::PythonGcMeasurement>(
        PYTHON, [target](const metrics::PythonGcMeasurement& m) { target->storeGcMetrics(m); });
    agent.registerContentHandler<metrics::PythonThreadMeasurement>(
        PYTHON,
        [target](const metrics::PythonThreadMeasurement& m) { target->storeThreadMetrics(m); });
    agent.registerContentHandler<metrics::PythonHeapMeasurement>(
        PYTHON,
        [target](const metrics::PythonHeapMeasurement& m) { target->storeHeapMetrics(m); });
}

} // namespace

void registerPythonContentHandlers(PythonAgent& agent)
{
    registerMeasurementHandlers(agent, agent.timeSeriesMetrics);
    registerMeasurementHandlers(agent, agent.vornV2Metrics);
    PythonAgent* const self = &agent;
    agent.registerContentHandler<dorv::PythonSoftwareComponent>(
        PYTHON, [self](const dorv::PythonSoftwareComponent& component) {
            if (self->softwareComponentReporter != nullptr) {
                self->softwareComponentReporter->addSoftwareComponent(component);
            }
        });
    if (agent.getProcessType() != agent::ProcessType::COMPANION) {
        return;
    }
    agent.registerContentHandler<sampling::IPCStackSamples>(
        PYTHON, [self](const sampling::IPCStackSamples& samples) {
            // The sampler turns the frames around in place; the capture behind the pointer may
            // be the sender's own (a direct call), so it works on a copy.
            sampling::IPCStackSamples copy = samples;
            if (copy.samples != nullptr) {
                copy.samples = std::make_shared<sampling::CapturedInterpreterSample>(*copy.samples);
            }
            sampling::AmbientSamplingMultiProcess* sampler = self->getAmbientSamplingMultiProcess();
            sampler->addIpcSamples(copy);
            sampler->endRun();
        });
    agent.registerContentHandler<sampling::IPCPauseAmbientSampling>(
        PYTHON, [self](const sampling::IPCPauseAmbientSampling& /*pause*/) {
            self->getAmbientSamplingMultiProcess()->pause();
        });
}

} // namespace technology::python
