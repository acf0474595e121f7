// The process group's technologies and custom properties: what the path agent reports at once,
// what its two periodic tasks send, and the technologies a standalone process finds itself.

#include <agent/PathAgent.h>

#include <agent/AgentCapability.h>
#include <agent/Configuration.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Dispatcher.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/SendContext.h>
#include <agent/multiprocess/IMultiProcessHandler.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/detail/SpinLockWord.h>
#include <virtualization/paas/PaasVendor.h>

#include <zarudazuzidavazir/pg/ContainerDetection.h>
#include <zarudazuzidavazir/pg/GoTechDetector.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace agent {

namespace {

constexpr std::uint16_t TECHNOLOGY_TEXT_CCSID = 1209;
constexpr std::int32_t LIBC_TECHNOLOGY = 208;
constexpr std::int32_t AEM_TECHNOLOGY = 224;

/// The technology of each container runtime type of the process-grouping layer (1 to 8); 0 for
/// a runtime that is not reported.
constexpr std::array<std::int32_t, 9> CONTAINER_TECHNOLOGIES{0,   172, 0,   149, 173,
                                                             170, 171, 177, 222};

bool mayReportTechnologies(const PathAgent& agent)
{
    return (agent.getAgentCapabilities() &
            capabilityBit(AgentCapability::ProcessGroupTechDetection)) != 0;
}

basics::string::EncodedString utf8Text(std::string text)
{
    return basics::string::EncodedString(std::move(text), TECHNOLOGY_TEXT_CCSID);
}

} // namespace

bool PathAgent::addProcessGroupTechnology(std::int32_t technology,
                                          const basics::string::EncodedString& edition,
                                          const basics::string::EncodedString& version)
{
    if (!mayReportTechnologies(*this)) {
        return true;
    }
    ProcessGroupTechnology entry{technology, edition, version};
    {
        const util::detail::SpinWordGuard guard(m_technologyLock);
        if (!m_processGroupTechnologies.insert(entry).second) {
            return true;
        }
    }
    if (!isActive("addProcessGroupTechnology")) {
        return true; // known now: the periodic task sends it once the agent is active
    }
    if (usesSorbanixProtocol()) {
        if (communication::Dispatcher* dispatcher = tryGetDispatcher()) {
            communication::MessageAllocator& allocator = dispatcher->getMessageAllocator();
            communication::DispatchableUniqueMessage message(
                m_customPropertiesBuilder.createProcessGroupTechnologies(allocator, {entry}),
                allocator);
            dispatcher->sendAsync(std::move(message), communication::SendContext(), 0);
            return true;
        }
    }
    if (m_multiProcessHandler != nullptr) {
        return m_multiProcessHandler->sendProcessGroupTech(technology, edition, version);
    }
    util::Log::logMessage(getLog(), util::Log::LEVEL_WARNING,
                          "Dropping process tech because there was no way to send it.");
    return false;
}

std::vector<ProcessGroupTechnology> PathAgent::getProcessGroupTechnologies() const
{
    const util::detail::SpinWordGuard guard(m_technologyLock);
    return {m_processGroupTechnologies.begin(), m_processGroupTechnologies.end()};
}

Customprops__CustomProperties*
PathAgent::createProcessGroupTechnologiesMessage(communication::MessageAllocator& allocator)
{
    if (!isActive("sendProcessGroupTechDatasTask") || !mayReportTechnologies(*this)) {
        return nullptr;
    }
    const std::vector<ProcessGroupTechnology> technologies = getProcessGroupTechnologies();
    if (technologies.empty()) {
        return nullptr;
    }
    return m_customPropertiesBuilder.createProcessGroupTechnologies(allocator, technologies);
}

Customprops__CustomProperties*
PathAgent::createCustomPropertiesMessage(communication::MessageAllocator& allocator)
{
    return m_customPropertiesBuilder.addCustomProperties(allocator, {}).release();
}

void PathAgent::registerProcessGroupTasks()
{
    communication::PeriodicMessageCenter& center = getPeriodicMessageCenter2();
    communication::PeriodicMessageCenter::EventOptions technologies;
    technologies.name = "sendProcessGroupTechDatasTask";
    technologies.periodFactor = 360;
    center.registerPeriodicEventTask<Customprops__CustomProperties,
                                     customprops__custom_properties__init>(
        [this](communication::MessageAllocator& allocator) {
            return createProcessGroupTechnologiesMessage(allocator);
        },
        std::move(technologies));

    util::RuntimeConfig& runtime = getRuntimeConfig();
    if (runtime.registerBoolean("debugDisableCustomPropertiesNative", false).get()) {
        return;
    }
    const Configuration* configuration = getConfiguration();
    m_customPropertiesBuilder.init(
        getLog(),
        configuration != nullptr ? configuration->getTagsMap() : customprops::KeyValueMap{},
        runtime.registerBoolean("debugLogCustomPropertiesNative", false));
    communication::PeriodicMessageCenter::EventOptions tags;
    tags.name = "sendCustomPropertiesMsgTags";
    tags.periodFactor = 90;
    tags.runImmediately = true;
    center.registerPeriodicEventTask<Customprops__CustomProperties,
                                     customprops__custom_properties__init>(
        [this](communication::MessageAllocator& allocator) {
            return createCustomPropertiesMessage(allocator);
        },
        std::move(tags));
}

void PathAgent::reportPlatformTechnologies()
{
    const std::uint32_t libc = pg_getOwnLibcType();
    if (libc == PG_LIBC_GLIBC_32 || libc == PG_LIBC_GLIBC || libc == PG_LIBC_MUSL) {
        const pg_LibcVersion version = pg_getOwnLibcVersion();
        const std::string text =
            libc == PG_LIBC_MUSL
                ? fmt::format("{}.{}.{}", version.major, version.minor, version.patch)
                : fmt::format("{}.{}", version.major, version.minor);
        addProcessGroupTechnology(LIBC_TECHNOLOGY, utf8Text(pg_getLibcName(libc)), utf8Text(text));
    }
    const std::int32_t container = pg_getContainerType();
    if (container > 0 && static_cast<std::size_t>(container) < CONTAINER_TECHNOLOGIES.size() &&
        CONTAINER_TECHNOLOGIES[static_cast<std::size_t>(container)] != 0) {
        addProcessGroupTechnology(CONTAINER_TECHNOLOGIES[static_cast<std::size_t>(container)],
                                  utf8Text({}), utf8Text({}));
    }
    if (virtualization::paas::isAemEnvironment()) {
        addProcessGroupTechnology(AEM_TECHNOLOGY, utf8Text({}), utf8Text({}));
    }
}

} // namespace agent
