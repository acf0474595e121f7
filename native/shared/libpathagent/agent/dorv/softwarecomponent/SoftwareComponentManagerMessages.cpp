// The message side of the inventory: the periodic and ad hoc inventories and the details
// answers.

#include <agent/dorv/softwarecomponent/SoftwareComponentManager.h>

#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/dorv/softwarecomponent/DetailsResponseBuilder.h>
#include <agent/dorv/softwarecomponent/InventoryMessageBuilder.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

namespace agent::dorv::softwarecomponent {

void SoftwareComponentManager::registerInventoryMessageTasks()
{
    SoftwareComponentMessageDispatcher::TaskSpecification periodic;
    periodic.name = "PeriodicSoftwareComponentInventory";
    periodic.periodFactor = static_cast<std::uint16_t>(m_config->getPeriodicTaskTickMultiplier());
    m_dispatcher->registerPeriodicTask(
        [this](communication::MessageAllocator& allocator) {
            return sendInventory(allocator, false);
        },
        periodic);

    SoftwareComponentMessageDispatcher::TaskSpecification adHoc;
    adHoc.name = "AdHocSoftwareComponentInventory";
    adHoc.periodFactor = 1;
    m_dispatcher->registerPeriodicTask(
        [this](communication::MessageAllocator& allocator) {
            return sendInventory(allocator, true);
        },
        adHoc);
}

InventoryPointer SoftwareComponentManager::sendInventory(communication::MessageAllocator& allocator,
                                                         bool adHoc) noexcept
{
    try {
        if (!m_config->isExtractionEnabled() || !m_dispatcher->isClusterTimeAvailable()) {
            return nullptr;
        }
        const std::lock_guard lock(m_mutex);
        if (adHoc && !m_store->hasChanges()) {
            return nullptr;
        }
        try {
            return buildInventory(allocator, adHoc);
        } catch (const communication::OutOfMessageBuffersException& e) {
            log(util::Log::LEVEL_INFO,
                "Could not send software component inventory message: out of message buffers");
            if (m_config->isDebugLoggingEnabled()) {
                log(util::Log::LEVEL_DEBUG,
                    "OutOfMessageBuffersException while trying to create a software component "
                    "inventory message: {}",
                    e.what());
                log(util::Log::LEVEL_DEBUG, "numberOfSoftwareComponents: {}", m_store->size());
                log(util::Log::LEVEL_DEBUG, "softwareComponentIds: {}", identifierList());
            }
        } catch (const std::bad_alloc& e) {
            log(util::Log::LEVEL_WARNING,
                "Bad alloc exception while trying to create a software component inventory "
                "message: {}",
                e.what());
        } catch (const std::exception& e) {
            const std::string text = std::string("Exception while trying to create a software "
                                                 "component inventory message: ") +
                                     e.what();
            log(util::Log::LEVEL_WARNING, "{}", text);
            submitAlert(text, {{"numberOfSoftwareComponents", std::to_string(m_store->size())},
                               {"softwareComponentIds", identifierList()}});
        }
    } catch (...) {
        util::Log::logUnexpectedException(m_log, "while sending the software component inventory");
    }
    return nullptr;
}

InventoryPointer
SoftwareComponentManager::buildInventory(communication::MessageAllocator& allocator, bool adHoc)
{
    if (m_config->isDebugLoggingEnabled() && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
        if (m_config->isVerboseDebugLoggingEnabled()) {
            std::string entries;
            for (const auto& [identifier, record] : *m_store) {
                if (!entries.empty()) {
                    entries += ", ";
                }
                entries += std::to_string(identifier);
                if (!record.locations.empty()) {
                    fmt::format_to(std::back_inserter(entries), " (Locations: {})",
                                   fmt::join(record.locations, ", "));
                }
            }
            log(util::Log::LEVEL_DEBUG, "Sending Software Component Inventory with IDs: [{}]",
                entries);
        } else {
            log(util::Log::LEVEL_DEBUG, "Sending Software Component Inventory with IDs: {}",
                identifierList());
        }
    }

    InventoryMessageBuilder builder(allocator, m_digest, m_resourceAttributeProvider);
    const bool details = m_config->alwaysIncludeDetails();
    const std::int32_t originMultiplier = m_config->getPeriodicOriginMultiplier();
    bool withLocations = true;
    if (adHoc) {
        m_periodicOriginCounter.exchange(0);
    } else {
        const std::uint16_t count =
            static_cast<std::uint16_t>(m_periodicOriginCounter.fetch_add(1) + 1);
        withLocations = count >= std::max<std::int32_t>(originMultiplier, 1);
        if (withLocations) {
            m_periodicOriginCounter.store(0);
        }
    }
    const SoftwareComponentLocations noLocations;
    for (const auto& [identifier, record] : *m_store) {
        if (details) {
            builder.addComponentWithDetails(m_type, record.evidences, record.locations);
        } else {
            builder.addComponentIdentifier(identifier,
                                           withLocations ? record.locations : noLocations);
        }
    }
    m_store->clearChanges();
    return builder.finish();
}

DetailsResponsePointer
SoftwareComponentManager::handleDetailsRequest(const DetailsRequest& request,
                                               communication::MessageAllocator& allocator) noexcept
{
    try {
        if (!m_config->isExtractionEnabled()) {
            return nullptr;
        }
        try {
            std::vector<std::uint64_t> identifiers;
            if (request.get() != nullptr && request->identifiers != nullptr) {
                identifiers.assign(request->identifiers,
                                   request->identifiers + request->n_identifiers);
            }
            if (m_config->isDebugLoggingEnabled()) {
                log(util::Log::LEVEL_DEBUG,
                    "Received Details Request for Software Component IDs: {{{}}}",
                    fmt::join(identifiers, ", "));
            }
            const std::lock_guard lock(m_mutex);
            DetailsResponseBuilder builder(allocator, m_digest);
            for (const std::uint64_t identifier : identifiers) {
                if (const SoftwareComponentRecord* record = m_store->find(identifier)) {
                    builder.addFound(identifier, m_type, *record);
                } else {
                    builder.addNotFound(identifier, m_type);
                }
            }
            return builder.finish();
        } catch (const std::exception& e) {
            const std::string text = std::string("Exception when trying to send a software "
                                                 "component details response message: ") +
                                     e.what();
            log(util::Log::LEVEL_WARNING, "{}", text);
            submitAlert(text, {});
        }
    } catch (...) {
        util::Log::logUnexpectedException(m_log, "while answering a software component request");
    }
    return nullptr;
}

std::string SoftwareComponentManager::identifierList() const
{
    return fmt::format("[{}]", fmt::join(m_store->getIdentifiers(), ", "));
}

} // namespace agent::dorv::softwarecomponent
