#include <agent/vornv2/VornV2ModuleImpl.h>

#include <stdexcept>
#include <utility>

namespace agent::vornv2 {

std::shared_ptr<VornV2Module> createVornV2Module(std::uint8_t managed,
                                                 std::uint16_t samplingInterval,
                                                 std::uint16_t sendInterval,
                                                 std::chrono::nanoseconds absoluteIntervalTolerance)
{
    return std::make_shared<VornV2ModuleImpl>(managed, samplingInterval, sendInterval,
                                              absoluteIntervalTolerance);
}

VornV2ModuleImpl::VornV2ModuleImpl(std::uint8_t managed, std::uint16_t samplingInterval,
                                   std::uint16_t sendInterval,
                                   std::chrono::nanoseconds absoluteIntervalTolerance)
    : m_managed(managed), m_samplingInterval(samplingInterval), m_sendInterval(sendInterval),
      m_absoluteIntervalTolerance(absoluteIntervalTolerance)
{
    // A zero sampling interval would never tick: it is no multiple of anything either.
    if (samplingInterval == 0 || sendInterval % samplingInterval != 0) {
        throw std::runtime_error(
            "vornv2::Module error: send interval must be multiple of sampling interval");
    }
    if (absoluteIntervalTolerance.count() <= 0) {
        throw std::runtime_error("vornv2::Module error: m_absoluteIntervalTolerance must be > 0");
    }
}

VornV2ModuleImpl::~VornV2ModuleImpl() = default;

void VornV2ModuleImpl::init(IAgentModule* /*agent*/) {}

void VornV2ModuleImpl::addProvider(std::unique_ptr<Provider> provider)
{
    if (provider == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_providers.push_back(std::move(provider));
}

std::size_t VornV2ModuleImpl::getProviderCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_providers.size();
}

} // namespace agent::vornv2
