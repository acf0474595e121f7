#pragma once

#include <agent/vornv2/Provider.h>
#include <agent/vornv2/VornV2Module.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace agent::vornv2 {

/// So far the module keeps its intervals and providers; the periodic sampling and reporting
/// come with the metric pipeline's module work.
class VornV2ModuleImpl final : public VornV2Module {
public:
    VornV2ModuleImpl(std::uint8_t managed, std::uint16_t samplingInterval,
                     std::uint16_t sendInterval,
                     std::chrono::nanoseconds absoluteIntervalTolerance);
    ~VornV2ModuleImpl() override;

    void init(IAgentModule* agent) override;
    void addProvider(std::unique_ptr<Provider> provider) override;
    std::size_t getProviderCount() const override;

    std::uint8_t getManaged() const noexcept { return m_managed; }
    std::uint16_t getSamplingInterval() const noexcept { return m_samplingInterval; }
    std::uint16_t getSendInterval() const noexcept { return m_sendInterval; }

private:
    const std::uint8_t m_managed;
    const std::uint16_t m_samplingInterval;
    const std::uint16_t m_sendInterval;
    const std::chrono::nanoseconds m_absoluteIntervalTolerance;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Provider>> m_providers;
};

} // namespace agent::vornv2
