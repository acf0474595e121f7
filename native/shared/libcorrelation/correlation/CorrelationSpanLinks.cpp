// Span links made from the tags of another trace.

#include <correlation/Correlation.h>

#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/TagOutput.h>

#include <util/Log.h>

namespace correlation {

SpanLink Correlation::createSpanLink(const std::uint8_t* data, std::uint32_t size,
                                     std::uint32_t offset, const char* traceParent,
                                     const char* traceState)
{
    IncomingBlob blob;
    blob.data = data;
    blob.size = size;
    blob.offset = offset;
    blob.traceParent = traceParent;
    blob.traceState = traceState;
    const auto failed = [&](const char* why) {
        if (shallReport(SPAN_LINK_FAILURES) &&
            util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "createSpanLink: Failed to create SpanLink: {} ({})", why,
                                    tagoutput::formatIncomingBlob(blob));
        }
        return SpanLink{};
    };
    try {
        if (!blob.isValid()) {
            return failed("Blob tag data is not valid");
        }
        std::unique_ptr<Link> link;
        if (m_config.current().traceContextDisabled.get() && blob.hasTraceContext()) {
            if (blob.effectiveSize() == 0) {
                return failed("Trace context disabled and no blob tag present");
            }
            link = Link::fromBlob(m_tenantId.get(), clusterId(), blob.effectiveData(),
                                  blob.effectiveSize());
        } else {
            link = Link::fromIncomingBlob(m_tenantId.get(), clusterId(), blob);
        }
        if (!link) {
            return failed("Failed to create a Link");
        }
        const SpanLink spanLink = SpanLink::fromLink(*link);
        if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
            util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "createSpanLink: Created SpanLink {} from blob {}",
                                    spanLink.toDebugString(), tagoutput::formatIncomingBlob(blob));
        }
        return spanLink;
    } catch (const std::exception&) {
        return SpanLink{};
    }
}

} // namespace correlation
