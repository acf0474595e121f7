#pragma once

#include <agent/communication/Message.h>
#include <agent/communication/MessageContext.h>
#include <agent/communication/PeriodicMessageCenter.h>

#include <protocols/messages/dorv/SoftwareComponentDetailsRequest.pb-c.h>
#include <protocols/messages/dorv/SoftwareComponentDetailsResponse.pb-c.h>
#include <protocols/messages/dorv/SoftwareComponentInventory.pb-c.h>

#include <functional>

namespace agent::dorv::softwarecomponent {

using InventoryMessage =
    communication::Message<Protocols__Messages__Dorv__SoftwareComponentInventory,
                           protocols__messages__dorv__software_component_inventory__init>;
using DetailsRequestMessage =
    communication::Message<Protocols__Messages__Dorv__SoftwareComponentDetailsRequest,
                           protocols__messages__dorv__software_component_details_request__init>;
using DetailsResponseMessage =
    communication::Message<Protocols__Messages__Dorv__SoftwareComponentDetailsResponse,
                           protocols__messages__dorv__software_component_details_response__init>;

using InventoryPointer =
    communication::UnpackedMessagePointer<Protocols__Messages__Dorv__SoftwareComponentInventory>;
using DetailsResponsePointer = communication::UnpackedMessagePointer<
    Protocols__Messages__Dorv__SoftwareComponentDetailsResponse>;
using DetailsRequest = communication::MessageContext<DetailsRequestMessage>;

/// Where the inventory's messages go: the server's details requests and the periodic
/// inventories.
class SoftwareComponentMessageDispatcher {
public:
    /// Answers a details request; null sends no answer.
    using DetailsRequestHandler = std::function<DetailsResponsePointer(
        const DetailsRequest& request, communication::MessageAllocator& allocator)>;
    /// Builds one inventory; null sends nothing this time.
    using InventoryTask = std::function<InventoryPointer(communication::MessageAllocator&)>;
    /// The task's name and tick multiplier (periodFactor); the other fields stay at their
    /// defaults.
    using TaskSpecification = communication::PeriodicMessageCenter::EventOptions;

    virtual ~SoftwareComponentMessageDispatcher() = default;

    virtual void registerDetailsRequestHandler(DetailsRequestHandler handler, bool managed) = 0;
    virtual void registerPeriodicTask(InventoryTask task, const TaskSpecification& options) = 0;
    /// Inventories wait for cluster time: the server orders them by it.
    virtual bool isClusterTimeAvailable() const = 0;

protected:
    SoftwareComponentMessageDispatcher() = default;
    SoftwareComponentMessageDispatcher(const SoftwareComponentMessageDispatcher&) = default;
    SoftwareComponentMessageDispatcher&
    operator=(const SoftwareComponentMessageDispatcher&) = default;
};

} // namespace agent::dorv::softwarecomponent
