#include <correlation/SubPathContext.h>

#include <correlation/LoggingFacilities.h>
#include <correlation/PathDebugText.h>
#include <correlation/linking/Link.h>

#include <fmt/format.h>

#include <iterator>

namespace correlation {

namespace {

constexpr std::int64_t NANOS_PER_MILLI_SUB_PATH_CONTEXT = 1'000'000;
constexpr std::uint32_t EXPONENT_AND_IGNORE_BITS = 0xF8000000u;

OptionalTraceId traceIdOf(const std::shared_ptr<Link>& link)
{
    OptionalTraceId traceId = link ? link->getTraceId() : std::nullopt;
    return traceId ? traceId : TraceId::random();
}

} // namespace

SubPathContext::SubPathContext(std::shared_ptr<Link> parentLink, std::int32_t initialLastLinkId,
                               std::int32_t taggingMode, std::int64_t now)
    : m_parentLink(std::move(parentLink)), m_traceId(traceIdOf(m_parentLink)),
      m_spanId(generateRandomSpanId()), m_taggingMode(taggingMode), m_lastAccess(now),
      m_lastLinkId(initialLastLinkId)
{
}

SubPathContext::LinkIds SubPathContext::takeLinkIds() noexcept
{
    LinkIds ids{-1, m_lastLinkId.fetch_sub(1, std::memory_order_relaxed)};
    if (m_parentLink) {
        const std::int32_t parentPathInfo = m_parentLink->getPathInfo();
        ids.pathInfo = parentPathInfo;
        if (!m_parentLink->isIgnored()) {
            // The parent's multiplicity exponent (none when its ignore bit is set) and its
            // ignore bit.
            auto parent = static_cast<std::uint32_t>(m_parentLink->getLinkIdWord());
            if ((parent & 0x80000000u) != 0) {
                parent &= 0x80000000u;
            }
            ids.linkIdWord = static_cast<std::int32_t>(
                (static_cast<std::uint32_t>(ids.linkIdWord) & ~EXPONENT_AND_IGNORE_BITS) |
                (parent & EXPONENT_AND_IGNORE_BITS));
        }
    }
    if (ids.pathInfo == -1) {
        ids.pathInfo = 1;
    }
    return ids;
}

std::string SubPathContext::toString(std::int64_t now) const
{
    const std::int64_t lastAccess = this->lastAccess();
    std::string text = fmt::format(
        "Age({}ms), LastAccess({}), TraceId({}), SpanId({}), TaggingMode({}), currentPaths({}), "
        "lastLinkId({}), hasLocalLinks({}) ",
        (now - lastAccess) / NANOS_PER_MILLI_SUB_PATH_CONTEXT,
        logging::getTimestampString(lastAccess), m_traceId->toString(), toHexString(m_spanId),
        logging::getTaggingModeName(m_taggingMode), currentPaths(), lastLinkId(), hasLocalLinks());
    if (m_parentLink) {
        text += logging::getLinkString(*m_parentLink);
    }
    return text;
}

} // namespace correlation
