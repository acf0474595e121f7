#pragma once

// The set of live code-module metrics. Handles are shared; a metric leaves the registry by
// itself when its last handle goes. The number of metrics is bounded per provider and value
// type, and a refused metric is an empty handle, never an exception.

#include <agent/metrics2/CodeModuleMetricIdentifier.h>
#include <agent/metrics2/Metric.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace util {
class Log;
}

namespace agent::metrics2 {

class CodeModuleMetricRegistry {
public:
    CodeModuleMetricRegistry(util::Log* log, std::size_t maxMetricCount);
    ~CodeModuleMetricRegistry();
    CodeModuleMetricRegistry(const CodeModuleMetricRegistry&) = delete;
    CodeModuleMetricRegistry& operator=(const CodeModuleMetricRegistry&) = delete;

    /// The live metric of the identifier, or a new one; empty when the limit is reached.
    /// util::AssertionErrorException for a type that is not an integer one, an invalid
    /// provider or an empty name.
    std::shared_ptr<Metric<std::int64_t>>
    getOrCreateIntegerMetric(const CodeModuleMetricIdentifierView& identifier);
    std::shared_ptr<Metric<double>>
    getOrCreateFloatingPointMetric(const CodeModuleMetricIdentifierView& identifier);

    std::size_t getMetricCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace agent::metrics2
