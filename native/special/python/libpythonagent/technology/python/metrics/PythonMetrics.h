#pragma once

#include <osmetrics/ProcessMeasurementEnvelope.h>
#include <util/IClockProvider.h>
#include <util/ParseNothing.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace technology::python::metrics {

/// Sums over processes stop at the type's largest value instead of wrapping: a bogus counter
/// from one process must not turn a summed counter into a small number.
template <typename T>
constexpr T saturatingAdd(T a, T b) noexcept
{
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : T(a + b);
}

/// What the interpreter's garbage collector reports; index i of each array is generation i.
/// The counters pass through unchanged (collectionTimeMs in whatever unit the Python side uses).
struct PythonGcMetrics {
    std::array<std::uint64_t, 3> collectionCount{};
    std::array<std::uint64_t, 3> collectedObjects{};
    std::array<std::uint64_t, 3> uncollectableObjects{};
    std::array<std::uint64_t, 3> collectionTimeMs{};

    /// Field by field, generation by generation (the aggregator's sum).
    PythonGcMetrics& operator+=(const PythonGcMetrics& other) noexcept
    {
        for (std::size_t i = 0; i < 3; ++i) {
            collectionCount[i] = saturatingAdd(collectionCount[i], other.collectionCount[i]);
            collectedObjects[i] = saturatingAdd(collectedObjects[i], other.collectedObjects[i]);
            uncollectableObjects[i] =
                saturatingAdd(uncollectableObjects[i], other.uncollectableObjects[i]);
            collectionTimeMs[i] = saturatingAdd(collectionTimeMs[i], other.collectionTimeMs[i]);
        }
        return *this;
    }

    friend bool operator==(const PythonGcMetrics&, const PythonGcMetrics&) noexcept = default;
};

/// The collector's counters only grow within one interpreter: a report with any of them
/// below an earlier one's comes from another process on the same pid (the aggregator asks,
/// since report times grow across processes too).
inline bool continuesFrom(const PythonGcMetrics& later, const PythonGcMetrics& earlier) noexcept
{
    for (std::size_t i = 0; i < 3; ++i) {
        if (later.collectionCount[i] < earlier.collectionCount[i] ||
            later.collectedObjects[i] < earlier.collectedObjects[i] ||
            later.uncollectableObjects[i] < earlier.uncollectableObjects[i] ||
            later.collectionTimeMs[i] < earlier.collectionTimeMs[i]) {
            return false;
        }
    }
    return true;
}

/// Memory blocks the interpreter holds.
struct PythonHeapMetrics {
    std::uint64_t allocatedBlocks = 0;

    PythonHeapMetrics& operator+=(const PythonHeapMetrics& other) noexcept
    {
        allocatedBlocks = saturatingAdd(allocatedBlocks, other.allocatedBlocks);
        return *this;
    }

    friend bool operator==(const PythonHeapMetrics&, const PythonHeapMetrics&) noexcept = default;
};

/// Active Python threads.
struct PythonThreadMetrics {
    std::uint32_t active = 0;

    PythonThreadMetrics& operator+=(const PythonThreadMetrics& other) noexcept
    {
        active = saturatingAdd(active, other.active);
        return *this;
    }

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
