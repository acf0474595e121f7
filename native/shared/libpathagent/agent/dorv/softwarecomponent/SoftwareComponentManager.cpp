// The component side of the inventory: cleaning, identifiers and the store.

#include <agent/dorv/softwarecomponent/SoftwareComponentManager.h>

#include <agent/dorv/softwarecomponent/SoftwareComponentDigest.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentEvidenceTexts.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <new>
#include <utility>

namespace agent::dorv::softwarecomponent {

SoftwareComponentManager::SoftwareComponentManager(
    SoftwareComponentType type, std::shared_ptr<SoftwareComponentDigest> digest,
    std::unique_ptr<SoftwareComponentStore> store,
    std::unique_ptr<SoftwareComponentMessageDispatcher> dispatcher, util::Log* log,
    std::shared_ptr<SoftwareComponentExtractorConfig> config,
    std::shared_ptr<SoftwareComponentSupportAlertSubmitter> submitter,
    IResourceAttributeProvider* resourceAttributeProvider)
    : m_type(type), m_digest(UTIL_REQUIRE_NOT_NULL(std::move(digest))),
      m_dispatcher(UTIL_REQUIRE_NOT_NULL(std::move(dispatcher))), m_log(UTIL_REQUIRE_NOT_NULL(log)),
      m_submitter(UTIL_REQUIRE_NOT_NULL(std::move(submitter))),
      m_store(UTIL_REQUIRE_NOT_NULL(std::move(store))),
      m_config(UTIL_REQUIRE_NOT_NULL(std::move(config))),
      m_resourceAttributeProvider(resourceAttributeProvider)
{
    registerInventoryMessageTasks();
    m_dispatcher->registerDetailsRequestHandler(
        [this](const DetailsRequest& request, communication::MessageAllocator& allocator) {
            return handleDetailsRequest(request, allocator);
        },
        false);
}

SoftwareComponentManager::~SoftwareComponentManager() = default;

void SoftwareComponentManager::addSoftwareComponent(const std::string& message,
                                                    const SoftwareComponentEvidences& evidences,
                                                    const std::string& location) noexcept
{
    if (evidences.empty()) {
        return;
    }
    try {
        SoftwareComponentEvidences cleaned = sanitizeEvidences(evidences);
        sortAndReduceEvidences(cleaned);
        if (cleaned.empty()) {
            if (m_config->isDebugLoggingEnabled()) {
                log(util::Log::LEVEL_DEBUG,
                    "Ignored an invalid software component with evidences: '{}', message: '{}'{}",
                    formatEvidenceInfo(evidences), message, formatLocationSuffix(", ", location));
            }
            return;
        }
        addCleanedComponent(message, cleaned, location);
    } catch (const std::exception& e) {
        reportAddFailure(e.what(), message, evidences, location);
    } catch (...) {
        reportAddFailure("unknown error", message, evidences, location);
    }
}

void SoftwareComponentManager::addCleanedComponent(const std::string& message,
                                                   const SoftwareComponentEvidences& cleaned,
                                                   const std::string& location)
{
    std::pair<bool, std::uint64_t> computed;
    try {
        computed = m_digest->computeIdentifier(cleaned, kSoftwareComponentIdSeed);
    } catch (const std::bad_alloc& e) {
        log(util::Log::LEVEL_WARNING,
            "Failed to compute software component id for evidences: '{}', message: '{}'{} due "
            "to: '{}'",
            formatEvidenceInfo(cleaned), message, formatLocationSuffix(", ", location), e.what());
        return;
    }
    const auto [computedOk, identifier] = computed;
    if (!computedOk) {
        log(util::Log::LEVEL_WARNING,
            "Failed to compute software component id for evidences: '{}', message: '{}'{}",
            formatEvidenceInfo(cleaned), message, formatLocationSuffix(", ", location));
        submitAlert("Failed to compute software component id. Message: '" + message + "'", {});
        return;
    }

    const bool withLocation = !location.empty() && m_config->includeLocations();
    bool added = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_store->contains(identifier)) {
            if (withLocation && m_store->addLocation(identifier, location) &&
                m_config->isDebugLoggingEnabled()) {
                log(util::Log::LEVEL_DEBUG, "Software component update: '{}', id: {}{}", message,
                    identifier, formatLocationSuffix(", ", location));
            }
            return;
        }
        SoftwareComponentRecord record{cleaned, {}};
        if (withLocation) {
            record.locations.insert(location);
        }
        added = m_store->add(identifier, std::move(record));
    }

    if (!added) {
        if (!m_limitReported.exchange(true)) {
            log(util::Log::LEVEL_INFO, "Software component store size limit reached. Skipping "
                                       "new software components from now on.");
        }
        if (m_config->isDebugLoggingEnabled()) {
            log(util::Log::LEVEL_DEBUG, "Ignored software component: '{}' {}", identifier,
                formatEvidenceInfo(cleaned));
        }
        return;
    }
    if (m_config->isDebugLoggingEnabled()) {
        log(util::Log::LEVEL_DEBUG, "Extracted software component: '{}', id: {}{}", message,
            identifier, formatLocationSuffix(", ", location));
        log(util::Log::LEVEL_DEBUG, "{}", formatEvidenceInfo(cleaned));
    }
}

void SoftwareComponentManager::reportAddFailure(const std::string& what, const std::string& message,
                                                const SoftwareComponentEvidences& evidences,
                                                const std::string& location) noexcept
{
    try {
        const std::string text = "Error while reporting software component: " + what;
        log(util::Log::LEVEL_WARNING, "{}", text);
        submitAlert(text, {{"message", message},
                           {"location", formatLocationSuffix("", location)},
                           {"numberOfSoftwareComponentEvidences", std::to_string(evidences.size())},
                           {"softwareComponentEvidences", formatEvidenceInfo(evidences)}});
    } catch (...) {
        util::Log::logUnexpectedException(m_log, "while reporting a software component failure");
    }
}

void SoftwareComponentManager::submitAlert(
    const std::string& message,
    const SoftwareComponentSupportAlertSubmitter::Attributes& attributes) noexcept
{
    try {
        m_submitter->submit(ALERT_SOURCE, message, attributes);
    } catch (...) {
        // Alerts are best effort: a failing one must not end the caller's work.
        util::Log::logUnexpectedException(m_log, "while submitting a software component alert");
    }
}

} // namespace agent::dorv::softwarecomponent
