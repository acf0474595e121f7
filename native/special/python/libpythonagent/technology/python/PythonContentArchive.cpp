#include <technology/python/PythonContentArchive.h>

#include <fmt/format.h>

namespace technology::python::contentarchive {

using metrics::PythonGcMeasurement;
using metrics::PythonHeapMeasurement;
using metrics::PythonThreadMeasurement;

// Sender and receiver check the item's type against these texts: a change of a name is a
// change of the item form. The envelopes' are fixed by specialisation, the others are the
// compiler's spelling.
static_assert(contentTypeName<PythonGcMeasurement>().size() == 130);
static_assert(contentTypeName<PythonThreadMeasurement>().size() == 134);
static_assert(contentTypeName<PythonHeapMeasurement>().size() == 132);
static_assert(contentTypeName<PythonGcMeasurement>() ==
              "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
              "technology::python::metrics::PythonGcMetrics>");
static_assert(contentTypeName<PythonThreadMeasurement>() ==
              "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
              "technology::python::metrics::PythonThreadMetrics>");
static_assert(contentTypeName<PythonHeapMeasurement>() ==
              "osmetrics::ProcessMeasurementEnvelope<std::chrono::time_point<util::IClockProvider>, "
              "technology::python::metrics::PythonHeapMetrics>");
static_assert(contentTypeName<dorv::PythonSoftwareComponent>() ==
              "technology::python::dorv::PythonSoftwareComponent");
static_assert(contentTypeName<sampling::IPCStackSamples>() ==
              "technology::python::sampling::IPCStackSamples");
static_assert(contentTypeName<sampling::IPCPauseAmbientSampling>() ==
              "technology::python::sampling::IPCPauseAmbientSampling");

namespace detail {

void checkCount(std::string_view field, std::uint64_t count, std::uint64_t limit)
{
    if (count > limit) {
        throw std::length_error(
            fmt::format("'{}' of {} is more than the {} allowed", field, count, limit));
    }
}

void throwUnexpected(std::string_view field, std::int64_t value)
{
    throw std::runtime_error(fmt::format("unexpected {} {}", field, value));
}

} // namespace detail

} // namespace technology::python::contentarchive
