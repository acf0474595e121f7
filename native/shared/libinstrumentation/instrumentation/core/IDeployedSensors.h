#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace instrumentation::core {

/// Records which sensors sit on each instrumented method. A worker process of a forking server
/// has a proxy that forwards each new method to the companion instead.
class IDeployedSensors {
public:
    virtual ~IDeployedSensors() = default;

    /// Records the sensor names of a method; the first registration of an id wins.
    virtual void registerInstrumentedMethod(std::uint64_t methodId,
                                            const std::set<std::string>& sensorNames) = 0;
};

} // namespace instrumentation::core
