#pragma once

#include <agent/module/Module.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace agent::vornv2 {

class Provider;

/// The module of the line-protocol metrics: it owns its providers and samples and reports them
/// on the periodic message centre's ticks.
class VornV2Module : public module::Module {
public:
    ~VornV2Module() override = default;

    /// Takes the provider over; providers are sampled and composed in the order they came.
    virtual void addProvider(std::unique_ptr<Provider> provider) = 0;
    virtual std::size_t getProviderCount() const = 0;
};

/// The module: `managed` is the managed byte of its periodic task (0: the task runs on the
/// plain periodic-events timer), the sampling and send intervals count ticks of the periodic
/// message centre, and the tolerance bounds how far an interval may stray. Throws
/// std::runtime_error when the send interval is not a multiple of the sampling interval or
/// the tolerance is not above 0.
std::shared_ptr<VornV2Module>
createVornV2Module(std::uint8_t managed, std::uint16_t samplingInterval, std::uint16_t sendInterval,
                   std::chrono::nanoseconds absoluteIntervalTolerance);

} // namespace agent::vornv2
