#pragma once

#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <util/IClockProvider.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace technology::python::metrics {

/// What the interpreter's garbage collector reports; index i of each array is generation i.
/// The counters pass through unchanged (collectionTimeMs in whatever unit the Python side uses).
struct PythonGcMetrics {
    std::array<std::uint64_t, 3> collectionCount{};
    std::array<std::uint64_t, 3> collectedObjects{};
    std::array<std::uint64_t, 3> uncollectableObjects{};
    std::array<std::uint64_t, 3> collectionTimeMs{};

    friend bool operator==(const PythonGcMetrics&, const PythonGcMetrics&) noexcept = default;
};

/// Memory blocks the interpreter holds.
struct PythonHeapMetrics {
    std::uint64_t allocatedBlocks = 0;

    friend bool operator==(const PythonHeapMetrics&, const PythonHeapMetrics&) noexcept = default;
};

/// Active Python threads.
struct PythonThreadMetrics {
    std::uint32_t active = 0;

    friend bool operator==(const PythonThreadMetrics&,
                           const PythonThreadMetrics&) noexcept = default;
};

/// One report: the record, when it was taken (agent clock) and by which process.
using PythonGcMeasurement =
    osmetrics::ProcessMeasurementEnvelope<util::IClockProvider::time_point, PythonGcMetrics>;
using PythonHeapMeasurement =
    osmetrics::ProcessMeasurementEnvelope<util::IClockProvider::time_point, PythonHeapMetrics>;
using PythonThreadMeasurement =
    osmetrics::ProcessMeasurementEnvelope<util::IClockProvider::time_point, PythonThreadMetrics>;

} // namespace technology::python::metrics

// Text forms for log lines: JSON-style objects with the field names as keys, in field order.

template <>
struct fmt::formatter<technology::python::metrics::PythonGcMetrics> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const technology::python::metrics::PythonGcMetrics& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(
            ctx.out(),
            R"~({{"collectionCount": [{}], "collectedObjects": [{}], )~"
            R"~("uncollectableObjects": [{}], "collectionTimeMs": [{}]}})~",
            fmt::join(m.collectionCount, ", "), fmt::join(m.collectedObjects, ", "),
            fmt::join(m.uncollectableObjects, ", "), fmt::join(m.collectionTimeMs, ", "));
    }
};

template <>
struct fmt::formatter<technology::python::metrics::PythonHeapMetrics> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const technology::python::metrics::PythonHeapMetrics& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"allocatedBlocks": {}}})~", m.allocatedBlocks);
    }
};

template <>
struct fmt::formatter<technology::python::metrics::PythonThreadMetrics> : util::ParseNothing {
    template <typename FormatContext>
    auto format(const technology::python::metrics::PythonThreadMetrics& m, FormatContext& ctx) const
        -> decltype(ctx.out())
    {
        return fmt::format_to(ctx.out(), R"~({{"active": {}}})~", m.active);
    }
};
