// The link API of the tracing core: the link table and the thread's link slot, duplication and
// deletion of free-standing links, and the removal of links nobody claimed.

#include <correlation/Correlation.h>

#include <correlation/CoarseClock.h>
#include <correlation/LinkAccessor.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/IgnoredLinks.h>

#include <util/AssertionErrorException.h>
#include <util/Log.h>
#include <util/Preconditions.h>

namespace correlation {

namespace {

constexpr HLink NO_LINK_WANTED = -4;

} // namespace

void Correlation::initLinks()
{
    m_linkAccessor = std::make_unique<LinkAccessor>();
    m_ignoredLinks = std::make_unique<IgnoredLinks>(m_agentId, m_tenantId.get());
    threadLinkSlot().reset();
}

void Correlation::resetLinksAfterFork()
{
    // The parent's links (and handles) mean nothing in the child.
    m_linkAccessor->reset();
    m_ignoredLinks->reset();
    threadLinkSlot().reset();
    m_unownedLinksTotal.store(0, std::memory_order_relaxed);
}

std::shared_ptr<Link>& Correlation::threadLinkSlot() noexcept
{
    static thread_local std::shared_ptr<Link> slot;
    return slot;
}

void Correlation::logLinkCreation(const char* apiName, const Link& link, HLink handle,
                                  const char* place)
{
    if (!m_debugFlags.logPath.get() && !m_debugFlags.logTagging.get() &&
        !m_debugFlags.logSubPathContext.get()) {
        return;
    }
    const char* problems = link.getPayloadProblems();
    if (problems == nullptr) {
        if (util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "{}: {}, {} created {}",
                                    apiName, link.toDebugString(),
                                    logging::getLinkHandleString(handle), place);
        }
        return;
    }
    if (util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            &m_log, util::Log::LEVEL_DEBUG, "{}: {}, {} created {}, ParsingError({})", apiName,
            link.toDebugString(), logging::getLinkHandleString(handle), place, problems);
    }
    m_unknownPayloadLinks.fetch_add(1, std::memory_order_relaxed);
    if (shallReport(UNKNOWN_TAG_PAYLOAD) && util::Log::isLoggable(&m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_INFO,
                                "RA4-TAGS Unknown payload occurred {} time(s). E.g. {} : {}",
                                m_unknownPayloadLinks.exchange(0, std::memory_order_relaxed),
                                link.toDebugString(), problems);
    }
}

HLink Correlation::storeLink(const char* apiName, LinkStorage storage, std::shared_ptr<Link> link)
{
    if (!link) {
        return INVALID_LINK;
    }
    switch (storage) {
    case LinkStorage::ACCESSOR: {
        const Link& stored = *link;
        const HLink handle = m_linkAccessor->store(std::move(link));
        if (handle != INVALID_LINK) {
            logLinkCreation(apiName, stored, handle, "LinkAccessor");
        }
        return handle;
    }
    case LinkStorage::TLS: {
        std::shared_ptr<Link>& slot = threadLinkSlot();
        const auto handle = static_cast<HLink>(reinterpret_cast<std::uintptr_t>(link.get()));
        if (slot && shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}: {}, {} created on TLS, but deleting {} from TLS", apiName,
                                    link->toDebugString(), logging::getLinkHandleString(handle),
                                    logging::getLinkHandleString(static_cast<HLink>(
                                        reinterpret_cast<std::uintptr_t>(slot.get()))));
        }
        logLinkCreation(apiName, *link, handle, "TLS");
        slot = std::move(link);
        return handle;
    }
    case LinkStorage::RAW:
        break;
    }
    return INVALID_LINK;
}

std::shared_ptr<Link> Correlation::ignoredLink()
{
    return m_ignoredLinks->get(m_config.current().taggingVersion.get());
}

std::shared_ptr<Link> Correlation::resolveLink(HLink link)
{
    if (link == IGNORED_LINK) {
        return ignoredLink();
    }
    const std::shared_ptr<Link>& slot = threadLinkSlot();
    if (slot && static_cast<HLink>(reinterpret_cast<std::uintptr_t>(slot.get())) == link) {
        return slot;
    }
    return m_linkAccessor->get(link);
}

std::shared_ptr<Link> Correlation::takeLink(HLink link)
{
    std::shared_ptr<Link>& slot = threadLinkSlot();
    if (slot && static_cast<HLink>(reinterpret_cast<std::uintptr_t>(slot.get())) == link) {
        return std::move(slot);
    }
    return m_linkAccessor->take(link);
}

HLink Correlation::duplicateLink(HLink link)
{
    if (isPathCreationDisabled()) {
        return IGNORED_LINK;
    }
    if (link == IGNORED_LINK || link == NO_LINK_WANTED) {
        return link;
    }
    try {
        std::shared_ptr<Link> source;
        const std::shared_ptr<Link>& slot = threadLinkSlot();
        if (slot && static_cast<HLink>(reinterpret_cast<std::uintptr_t>(slot.get())) == link) {
            source = slot;
        } else {
            source = m_linkAccessor->get(link);
        }
        if (!source) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "duplicateLink: {} access not valid, might be already "
                                        "deleted or owned by path/node.",
                                        logging::getLinkHandleString(link));
            }
            return INVALID_LINK;
        }
        std::shared_ptr<Link> duplicate = source->clone();
        if (!duplicate) {
            return INVALID_LINK;
        }
        UTIL_ASSERT_TEXT(duplicate->getHandle() == INVALID_LINK,
                         "duplicatedLink->getHandle()==INVALID_LINK");
        const Link& stored = *duplicate;
        const HLink handle = m_linkAccessor->store(std::move(duplicate));
        if (handle != INVALID_LINK && m_debugFlags.logPath.get() &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "duplicateLink: {}, {} created, using {}",
                                    stored.toDebugString(), logging::getLinkHandleString(handle),
                                    logging::getLinkHandleString(link));
        }
        return handle;
    } catch (const util::AssertionErrorException&) {
        throw;
    } catch (const std::exception& e) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "duplicateLink: {} link couldn't be duplicated, {}",
                                    logging::getLinkHandleString(link), e.what());
        }
        return INVALID_LINK;
    }
}

void Correlation::deleteLink(HLink link)
{
    if (link == INVALID_LINK || link == IGNORED_LINK || link == IGNORED_ROOTPATH_NOLINK ||
        link == NO_LINK_WANTED) {
        return;
    }
    std::shared_ptr<Link> taken = takeLink(link);
    // Released here, outside the table's lock.
}

std::uint32_t Correlation::deleteUnownedLinks(std::int64_t maxAgeNanos)
{
    const std::uint32_t count = m_linkAccessor->deleteUnowned(maxAgeNanos, CoarseClock::now());
    const std::uint32_t total =
        m_unownedLinksTotal.fetch_add(count, std::memory_order_relaxed) + count;
    if (total != 0 && shallReport(UNOWNED_LINKS)) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "Deserialized but not owned Links detected. Deleted {} Links.",
                                m_unownedLinksTotal.exchange(0, std::memory_order_relaxed));
    }
    return count;
}

} // namespace correlation
