#include <agent/dorv/softwarecomponent/SoftwareComponentMessageDispatcherImpl.h>

#include <agent/IAgentModule.h>
#include <agent/communication/Dispatcher.h>

#include <memory>
#include <utility>

namespace agent::dorv::softwarecomponent {

SoftwareComponentMessageDispatcherImpl::SoftwareComponentMessageDispatcherImpl(
    gsl::not_null<IAgentModule*> agent)
    : m_agent(agent)
{
    m_agent->requireSorbanixProtocol(
        "agent::dorv::softwarecomponent::SoftwareComponentMessageDispatcherImpl::"
        "SoftwareComponentMessageDispatcherImpl(gsl::not_null<agent::IAgentModule*>)");
}

void SoftwareComponentMessageDispatcherImpl::registerDetailsRequestHandler(
    DetailsRequestHandler handler, bool managed)
{
    auto shared = std::make_shared<DetailsRequestHandler>(std::move(handler));
    m_agent->getDispatcher2().registerRequestHandler(
        PROTOCOLS__DISPATCHING__CONTENT__TYPE__SOFTWARE_COMPONENT_DETAILS,
        [shared](const communication::BaseMessageContext& request,
                 communication::MessageAllocator& allocator) -> ProtobufCMessage* {
            DetailsResponsePointer response = (*shared)(DetailsRequest(request), allocator);
            return response != nullptr ? &response.release()->base : nullptr;
        },
        managed, DetailsRequestMessage::descriptor());
}

void SoftwareComponentMessageDispatcherImpl::registerPeriodicTask(InventoryTask task,
                                                                  const TaskSpecification& options)
{
    m_agent->getPeriodicMessageCenter2()
        .registerPeriodicEventTask<Protocols__Messages__Dorv__SoftwareComponentInventory,
                                   protocols__messages__dorv__software_component_inventory__init>(
            [task = std::move(task)](communication::MessageAllocator& allocator) {
                return task(allocator).release();
            },
            options);
}

bool SoftwareComponentMessageDispatcherImpl::isClusterTimeAvailable() const
{
    return m_agent->isClusterTimeAvailable();
}

} // namespace agent::dorv::softwarecomponent
