#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentEncoder.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentEvidence.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentExtractorConfig.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentMessageDispatcher.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentStore.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentSupportAlertSubmitter.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace agent {
class IResourceAttributeProvider;
} // namespace agent

namespace agent::dorv::softwarecomponent {

/// The software-component inventory of the process: the technology reports components as
/// evidences and a location, the manager cleans them, derives their identifiers and keeps
/// them in its bounded store, and reports the store to the server: an inventory at the next
/// tick after a change and periodically, and the details the server asks for.
class SoftwareComponentManager {
public:
    /// Every line the inventory writes starts with it.
    static constexpr std::string_view LOG_PREFIX = "[dorv      ] ";
    /// The source of the inventory's support alerts.
    static constexpr std::string_view ALERT_SOURCE = "SoftwareComponentManager";

    /// Takes over store and dispatcher, registers the two inventory tasks and the details
    /// handler through the dispatcher (whose failures end the construction). The log must not
    /// be null (util::IllegalArgumentException); the provider may be.
    SoftwareComponentManager(SoftwareComponentType type,
                             std::shared_ptr<SoftwareComponentDigest> digest,
                             std::unique_ptr<SoftwareComponentStore> store,
                             std::unique_ptr<SoftwareComponentMessageDispatcher> dispatcher,
                             util::Log* log,
                             std::shared_ptr<SoftwareComponentExtractorConfig> config,
                             std::shared_ptr<SoftwareComponentSupportAlertSubmitter> submitter,
                             IResourceAttributeProvider* resourceAttributeProvider);
    ~SoftwareComponentManager();

    SoftwareComponentManager(const SoftwareComponentManager&) = delete;
    SoftwareComponentManager& operator=(const SoftwareComponentManager&) = delete;

    /// Stores a component, or adds a location to a known one. Invalid evidences, a full store
    /// and failures are logged (failures also as support alerts); nothing is thrown. Any
    /// thread.
    void addSoftwareComponent(const std::string& message,
                              const SoftwareComponentEvidences& evidences,
                              const std::string& location) noexcept;

    /// The inventory to send now, or null: extraction off, no cluster time yet, an ad hoc tick
    /// without a change since the last inventory, or a failure (logged). Locations go along in
    /// every ad hoc inventory and in every M-th periodic one (M the origin multiplier).
    InventoryPointer sendInventory(communication::MessageAllocator& allocator, bool adHoc) noexcept;
    /// The details of the requested identifiers in request order (ERROR_ID_NOT_FOUND for
    /// unknown ones), or null: extraction off, or a failure (logged).
    DetailsResponsePointer
    handleDetailsRequest(const DetailsRequest& request,
                         communication::MessageAllocator& allocator) noexcept;

    /// The store, for inspection under no concurrent use (tests).
    const SoftwareComponentStore& getStore() const noexcept { return *m_store; }

private:
    void registerInventoryMessageTasks();
    void addCleanedComponent(const std::string& message, const SoftwareComponentEvidences& cleaned,
                             const std::string& location);
    void reportAddFailure(const std::string& what, const std::string& message,
                          const SoftwareComponentEvidences& evidences,
                          const std::string& location) noexcept;
    InventoryPointer buildInventory(communication::MessageAllocator& allocator, bool adHoc);
    /// "[id, id, ...]" of the store; call under the mutex.
    std::string identifierList() const;
    void submitAlert(const std::string& message,
                     const SoftwareComponentSupportAlertSubmitter::Attributes& attributes) noexcept;

    template <class... Args>
    void log(int level, fmt::format_string<Args...> format, Args&&... args) const;

    SoftwareComponentType m_type;
    std::shared_ptr<SoftwareComponentDigest> m_digest;
    std::unique_ptr<SoftwareComponentMessageDispatcher> m_dispatcher;
    util::Log* m_log;
    std::shared_ptr<SoftwareComponentSupportAlertSubmitter> m_submitter;
    std::unique_ptr<SoftwareComponentStore> m_store;
    /// Periodic inventories since the last one that carried locations.
    std::atomic<std::uint16_t> m_periodicOriginCounter{0};
    /// Guards the store.
    mutable std::mutex m_mutex;
    std::shared_ptr<SoftwareComponentExtractorConfig> m_config;
    /// The full-store line is written once per manager.
    std::atomic<bool> m_limitReported{false};
    IResourceAttributeProvider* m_resourceAttributeProvider;
};

template <class... Args>
inline void SoftwareComponentManager::log(int level, fmt::format_string<Args...> format,
                                          Args&&... args) const
{
    if (!util::Log::isLoggable(m_log, level)) {
        return;
    }
    try {
        util::Log::logFormatted(m_log, level, "{}{}", LOG_PREFIX,
                                fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // Only formatting can fail here (out of memory); the line is lost, the report is not.
    }
}

} // namespace agent::dorv::softwarecomponent
