#pragma once

#include <agent/module/Module.h>
#include <agent/vornv2/Registry.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace agent::vornv2 {

/// The module of the line-protocol metrics: it owns the providers and resources handed to it
/// through its Registry side and samples and reports them on the periodic message centre's
/// ticks.
class VornV2Module : public module::Module, public Registry {
public:
    ~VornV2Module() override = default;

    using Registry::add;
    virtual std::size_t getProviderCount() const = 0;
    virtual std::size_t getResourceCount() const = 0;
};

/// The module: periodicEventKind picks the timer of its periodic task (0: the plain
/// periodic-events timer, else the managed one), the sampling and send intervals count ticks of
/// that task, and the tolerance bounds how far a tick may stray from its expected time before it
/// counts as early or late. Throws std::runtime_error for a sampling interval of 0, a send
/// interval that is not a multiple of the sampling interval, or a tolerance not above 0.
std::shared_ptr<VornV2Module>
createVornV2Module(std::uint8_t periodicEventKind, std::uint16_t samplingInterval,
                   std::uint16_t sendInterval, std::chrono::nanoseconds absoluteIntervalTolerance);

} // namespace agent::vornv2
