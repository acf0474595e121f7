// Reading incoming tags into links, writing the tags of outgoing calls, and the checks of a
// path start from an incoming link.

#include <correlation/Correlation.h>

#include <correlation/LinkAccessor.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/ICorrelationSupportAlert.h>
#include <correlation/linking/CustomLink.h>
#include <correlation/linking/IncomingTags.h>
#include <correlation/linking/MissingTraceParentException.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/SyntaxErrorTraceParentException.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <array>

namespace correlation {

namespace {

// A marker like the negative ones in Handles.h. The tag writers below treat it as a request for no
// tags: the text calls return true and leave the outputs as they were, the blob call returns an
// empty blob.
constexpr HLink NO_LINK_WANTED_CORRELATION_TAGS = -4;
constexpr std::int32_t MAX_REPEATED_USES = 99;

/// The last incoming links a thread started paths from, to catch one used over and over.
struct RepeatedUseEntry {
    std::int64_t hash = 0; // 0: empty
    // Uses counted after the one that filled the entry, so it is 0 after the first use and 1 after
    // the second.
    std::int32_t count = 0;
};

// Each thread has its own three entries, so no lock is needed, but uses of one link on different
// threads are counted apart.
std::array<RepeatedUseEntry, 3>& threadRepeatedUse() noexcept
{
    static thread_local std::array<RepeatedUseEntry, 3> entries;
    return entries;
}

/// Whether this use of the hash repeats one seen more than MAX_REPEATED_USES times.
bool isRepeatedUse(std::int64_t hash) noexcept
{
    // Entries fill from the front, so the first empty one ends the search: the hash cannot stand
    // behind it. With a limit of 99, use 1 stores count 0 and use 101 raises it to 100, so use 102
    // is the first to return true. The count then stays at 100 and later uses are reported too,
    // until the table is cleared.
    std::array<RepeatedUseEntry, 3>& entries = threadRepeatedUse();
    for (RepeatedUseEntry& entry : entries) {
        if (entry.hash == 0) {
            entry.hash = hash;
            entry.count = 0;
            return false;
        }
        if (entry.hash == hash) {
            if (entry.count > MAX_REPEATED_USES) {
                return true;
            }
            ++entry.count;
            return false;
        }
    }
    // All three entries hold other hashes. The whole table is cleared, not just one entry, so a
    // fourth distinct hash also restarts the counts of the three before it.
    entries = {};
    entries[0].hash = hash;
    return false;
}

// Treats a null pointer and an empty text alike, so callers need no null check of their own.
bool nonEmpty(const char* text) noexcept
{
    return text != nullptr && text[0] != '\0';
}

// Gives up ownership: the handle is the link's address, and whoever receives it must see to the
// deletion. A null link gives 0, which equals INVALID_LINK.
HLink rawHandle(std::unique_ptr<Link> link) noexcept
{
    return static_cast<HLink>(reinterpret_cast<std::uintptr_t>(link.release()));
}

/// The link whose tags are asked for (lent or kept in `keeper`, as borrowLink gives it); null,
/// with the limited warning, for a dead handle.
const Link* borrowLinkForTags(Correlation& correlation, HLink link, std::shared_ptr<Link>& keeper)
{
    // The returned pointer may depend on `keeper`, so the caller has to keep that variable alive
    // for as long as it uses the link.
    const Link* borrowed = correlation.borrowLink(link, keeper);
    // The limiter is asked only for a dead handle, so good handles use up none of its allowance.
    if (borrowed == nullptr && correlation.shallLogWarning()) {
        util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                "linkToString: {} access not valid, might be already deleted or "
                                "owned by path/node.",
                                logging::getLinkHandleString(link));
    }
    return borrowed;
}

/// Counts a tag that failed to read; the line, when its throttle lets it through, names the
/// failure and the number of failures since the last line.
void reportTagFailure(Correlation& correlation, Correlation::ReportThrottle which, const char* api,
                      const std::string& input, const std::exception& e)
{
    util::Log& log = correlation.log();
    // The throttle is asked before the log level, so a failure is counted even while warnings are
    // switched off.
    if (!correlation.shallReport(which) || !util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
        return;
    }
    // Read only after shallReport let the line through, as the count belongs to that decision.
    const std::uint64_t count = correlation.reportThrottle(which).lastCount;
    if (dynamic_cast<const MissingTraceParentException*>(&e) != nullptr) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "{} failed {} time(s). No traceparent present, ignoring "
                                "tracestate {}",
                                api, count, input);
    } else if (dynamic_cast<const SyntaxErrorTraceParentException*>(&e) != nullptr) {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "{} failed {} time(s). Incorrect traceparent syntax {}", api, count,
                                input);
    } else {
        util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                "{} failed {} time(s). Last call using: {} failed with: {}", api,
                                count, input, util::getExceptionMessage(e));
    }
}

} // namespace

// ----- Incoming tags.

HLink Correlation::deserializeLinkFromString(IncomingTags& tags, LinkStorage storage,
                                             bool pathStartFollows)
{
    // With path creation off the caller gets the ignored marker rather than INVALID_LINK, which
    // here stands for tags that are absent or gave no link.
    if (isPathCreationDisabled()) {
        return IGNORED_LINK;
    }
    const bool hasTags = tags.hasTags();
    if (m_debugFlags.logTagging.get() && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "{} valid({})",
                                tagoutput::formatIncomingTags(tags), hasTags);
    }
    if (!hasTags) {
        return INVALID_LINK;
    }
    // Clears the four trace context fields in the caller's own object, so it no longer sees them
    // after the call either. Tags of another kind are still read; if the trace context was all
    // there was, the result is the same as for no tags.
    if (m_config.current().traceContextDisabled.get() && tags.hasTraceContext()) {
        tags.traceParent = nullptr;
        tags.traceState = nullptr;
        tags.traceId = nullptr;
        tags.spanId = nullptr;
        if (!tags.hasTags()) {
            return INVALID_LINK;
        }
    }
    // Comes after the checks for missing tags, so a call without usable tags notifies nobody, but
    // before the reading, so tags that then fail to read have already caused the notification.
    if (!pathStartFollows) {
        notifyPathStarted();
    }
    try {
        // Shared by both storage branches. It has to run before the link is handed on, because the
        // local pointer is moved away in the return statement.
        const auto prepare = [&](Link& link) {
            // The incoming tracestate is kept on the link only in write mode 2; in other modes
            // this step leaves the link without it.
            if (nonEmpty(tags.traceState) && m_config.current().traceStateWriteMode.get() == 2) {
                link.keepTraceState(tags.traceState);
            }
            link.setOrigin(Link::ORIGIN_INCOMING);
        };
        if (storage == LinkStorage::RAW) {
            std::unique_ptr<Link> link = Link::fromIncomingTags(m_tenantId.get(), clusterId(), tags);
            if (!link) {
                return INVALID_LINK;
            }
            prepare(*link);
            // Logged while this function still owns the link, since the next line gives it away.
            // The null argument makes the logged handle 0, as a raw link has no table handle.
            logLinkCreation("deserializeLinkFromString", *link, rawHandle(nullptr), "");
            return rawHandle(std::move(link));
        }
        // A stored link is shared: made with its owner, it costs one allocation less.
        std::shared_ptr<Link> link =
            Link::sharedFromIncomingTags(m_tenantId.get(), clusterId(), tags);
        if (!link) {
            return INVALID_LINK;
        }
        prepare(*link);
        return storeLink("deserializeLinkFromString", storage, std::move(link));
    } catch (const std::exception& e) {
        // A bad tag from outside must not break the caller: standard exceptions end here as a
        // counted failure and INVALID_LINK. The logged tags are those left after the trace context
        // was cleared, if it was.
        reportTagFailure(*this, STRING_TAG_FAILURES, "deserializeLinkFromString",
                         tagoutput::formatIncomingTags(tags), e);
    }
    return INVALID_LINK;
}

HLink Correlation::deserializeLinkFromBlob(const IncomingBlob& blob, LinkStorage storage,
                                           bool pathStartFollows)
{
    if (isPathCreationDisabled()) {
        return IGNORED_LINK;
    }
    if (m_debugFlags.logTagging.get() && util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "{}",
                                tagoutput::formatIncomingBlob(blob));
    }
    if (!blob.isValid()) {
        if (shallLogWarning()) {
            // The length is computed with signed numbers so that an offset behind the end shows as
            // negative: size 4 and offset 10 give -6 instead of a huge value.
            util::Log::logFormatted(
                &m_warningLog, util::Log::LEVEL_WARNING,
                "Wrong parameters used for deserializeLinkFromBlob Ptr({:p}) EffectiveLen({})",
                static_cast<const void*>(blob.data),
                static_cast<std::int64_t>(blob.size) - static_cast<std::int64_t>(blob.offset));
        }
        return INVALID_LINK;
    }
    const bool traceContextDisabled = m_config.current().traceContextDisabled.get();
    // The blob has nothing but a trace context, which is switched off, so nothing is left to read.
    // Returning here also skips the path start notification.
    if (traceContextDisabled && blob.customBlob == 0 && blob.effectiveSize() == 0 &&
        blob.hasTraceContext()) {
        return INVALID_LINK;
    }
    if (!pathStartFollows) {
        notifyPathStarted();
    }
    try {
        std::unique_ptr<Link> link;
        // The custom format is tested first, so the trace context setting has no influence on such
        // a blob.
        if (blob.customBlob != 0) {
            link = CustomLink::create(static_cast<std::int8_t>(blob.customLinkType),
                                      blob.effectiveData(), blob.effectiveSize());
        } else if (traceContextDisabled && blob.hasTraceContext()) {
            // Only the bytes are passed on, without the blob object, so the reader does not get to
            // see the disabled trace context.
            link = Link::fromBlob(m_tenantId.get(), clusterId(), blob.effectiveData(),
                                  blob.effectiveSize());
        } else {
            link = Link::fromIncomingBlob(m_tenantId.get(), clusterId(), blob);
        }
        if (!link) {
            return INVALID_LINK;
        }
        // Set before either branch gives the link away; from then on it belongs to the raw handle
        // or to the link storage.
        link->setOrigin(Link::ORIGIN_INCOMING);
        if (storage == LinkStorage::RAW) {
            logLinkCreation("deserializeLinkFromBlob", *link, rawHandle(nullptr), "");
            return rawHandle(std::move(link));
        }
        return storeLink("deserializeLinkFromBlob", storage, std::move(link));
    } catch (const std::exception& e) {
        reportTagFailure(*this, BLOB_TAG_FAILURES, "deserializeLinkFromBlob",
                         tagoutput::formatIncomingBlob(blob), e);
    }
    return INVALID_LINK;
}

// Returns 0 when the link may be used, 1 when its tag depth has reached the limit and 2 for
// repeated use. Repeated use is tested first, so a link that meets both conditions gives 2.
int Correlation::checkIncomingLink(std::int32_t sensorId, const Link& link)
{
    if (sensorId != 3 && sensorId != 51) {
        const std::int64_t hash = link.hashForSensor(sensorId);
        // A hash of -1 is not counted. The order matters, because isRepeatedUse changes the
        // thread's table and would otherwise enter -1 as a link.
        if (hash != -1 && isRepeatedUse(hash)) {
            if (shallLogWarning()) {
                util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                        "startPath: repeated usage ({} times) of {} detected. ",
                                        MAX_REPEATED_USES + 1, link.toDebugString());
            }
            // The result does not depend on the warning: a use whose line was held back by the
            // limiter still gives 2.
            return 2;
        }
    }
    const CorrelationRuntimeConfig::Values& settings = m_config.current();
    // The depth limit applies only with this setting on; without it a link of any depth gives 0
    // here.
    if (!settings.ra4Extensions.get()) {
        return 0;
    }
    const std::uint32_t maxDepth = settings.maxTagDepth.get();
    if (!link.isMaximumTagDepthReached(static_cast<std::int32_t>(maxDepth))) {
        return 0;
    }
    // exchange returns the old value, so just the first thread to get here writes the detailed
    // line. With logWarnings set, it is written each time.
    if (!m_maximumTagDepthReported.exchange(true) || m_debugFlags.logWarnings.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "startPath: maximumTagDepth {} reached. {}", maxDepth,
                                link.toDebugString());
    }
    // Separate from the one-time line above: this throttled line carries the running number, so
    // the first hit can write both.
    if (shallReport(MAXIMUM_TAG_DEPTH)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "startPath: maximumTagDepth {} reached {} times", maxDepth,
                                reportThrottle(MAXIMUM_TAG_DEPTH).lastCount);
    }
    return 1;
}

void Correlation::reportCanaryBitMismatch(SubPath& subPath, const Link& link)
{
    bool expected = false;
    // Of several threads that find a mismatch at once, one wins the exchange, so the text is built
    // and the alert submitted a single time. A failed submission is logged and not tried again, as
    // the flag stays set.
    if (m_canaryBitMismatchReported.compare_exchange_strong(expected, true)) {
        const std::string text = fmt::format(
            "RA4-tag without TraceContext received (canary bit mismatch detected), {} parent "
            "link: {}",
            subPath.getDebugString(), link.toDebugString());
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING, "{}", text);
        if (m_supportAlert != nullptr && !m_supportAlert->submit(text)) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "Failed to submit support alert for canary bit mismatch");
        }
    }
    // Outside the one-time block, because each affected sub-path needs its mark even when the
    // report was already made.
    subPath.markCanaryBitMismatch();
}

// ----- Outgoing tags.

bool Correlation::linkToString(HLink link, basics::string::EncodedString* output,
                               basics::string::EncodedString* secondOutput, TagKind kind, bool flag)
{
    // True here means that nothing went wrong, not that text was written: both outputs keep what
    // they held before the call.
    if (isPathCreationDisabled() || link == NO_LINK_WANTED_CORRELATION_TAGS) {
        return true;
    }
    if (link == INVALID_LINK) {
        return false;
    }
    std::shared_ptr<Link> keeper;
    const Link* resolved = borrowLinkForTags(*this, link, keeper);
    if (resolved == nullptr) {
        // Emptied so that text from an earlier call is not mistaken for the tag of a dead handle.
        if (output != nullptr) {
            *output = basics::string::EncodedString();
        }
        return false;
    }
    auto [first, second] = tagoutput::getTagTextByKind(
        *resolved, kind, m_config.current().settingTraceParentDisabled.get(), flag);
    // Either output may be null when the caller does not want that text; the log line below allows
    // for it too.
    if (output != nullptr) {
        *output = std::move(first);
    }
    if (secondOutput != nullptr) {
        *secondOutput = std::move(second);
    }
    if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            &m_log, util::Log::LEVEL_DEBUG, "linkToString {} '{}'{} : {} {}",
            tagoutput::tagKindName(kind), output != nullptr ? output->text() : std::string(),
            secondOutput != nullptr ? fmt::format(",'{}')", secondOutput->text()) : std::string(),
            logging::getLinkHandleString(link), resolved->toDebugString());
    }
    return true;
}

// The common frame of the two overloads below: it checks the handle, borrows the link and logs.
// `write` fills the caller's outputs and decides the result, while `format` is called only for the
// debug line and after `write`, so it shows what was written.
template <class Write, class Format>
bool Correlation::writeLinkTags(HLink link, const Link::ExternalTraceContextData* incoming,
                                Write write, Format format)
{
    if (isPathCreationDisabled() || link == NO_LINK_WANTED_CORRELATION_TAGS) {
        return true;
    }
    // Only 0 and the no-tags marker are turned away by value. IGNORED_LINK goes on to be resolved
    // like a table handle, which the mode choice below relies on.
    if (link == INVALID_LINK) {
        return false;
    }
    std::shared_ptr<Link> keeper;
    const Link* resolved = borrowLinkForTags(*this, link, keeper);
    if (resolved == nullptr) {
        return false;
    }
    const bool noTraceParent = m_config.current().settingTraceParentDisabled.get();
    // The not-traced link gives all three, whatever its own mode would allow.
    const int mode = link == IGNORED_LINK ? 1 : resolved->getTraceContextMode();
    const bool written = write(*resolved, mode, noTraceParent);
    if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            &m_log, util::Log::LEVEL_DEBUG, "linkToString {} using {} -> {} : {}",
            logging::getLinkHandleString(link),
            incoming != nullptr ? incoming->toString() : std::string("no External TC"), format(),
            resolved->toDebugString());
    }
    return written;
}

bool Correlation::linkToString(HLink link, const Link::ExternalTraceContextData* incoming,
                               basics::string::EncodedString* vendorTag,
                               basics::string::EncodedString* traceParent,
                               basics::string::EncodedString* traceState, bool flag)
{
    // Holds just the caller's pointers, so the texts go straight into the caller's strings. The
    // lambdas capture by reference, which is fine because writeLinkTags calls them before it
    // returns.
    Link::SerializationData data;
    data.vendorTag = vendorTag;
    data.traceParent = traceParent;
    data.traceState = traceState;
    return writeLinkTags(
        link, incoming,
        [&](const Link& resolved, int mode, bool noTraceParent) {
            return tagoutput::fillOutgoingTags(resolved, incoming, data, mode, noTraceParent, flag);
        },
        [&] { return tagoutput::formatOutgoingTags(data); });
}

bool Correlation::linkToString(HLink link, const Link::ExternalTraceContextData* incoming,
                               Link::TagTexts& texts, bool flag)
{
    return writeLinkTags(
        link, incoming,
        [&](const Link& resolved, int mode, bool noTraceParent) {
            return tagoutput::writeOutgoingTags(resolved, incoming, texts, mode, noTraceParent,
                                                flag);
        },
        [&] { return tagoutput::formatOutgoingTags(texts); });
}

Link::SerializedBlobData Correlation::linkToBlobData(HLink link, std::uint32_t sizeLimit)
{
    // An empty blob stands for all cases without a link, so the caller cannot tell a disabled core
    // from an invalid handle by the result.
    if (isPathCreationDisabled() || link == INVALID_LINK ||
        link == NO_LINK_WANTED_CORRELATION_TAGS) {
        return {};
    }
    // Holds a shared owner for the rest of the function, so the link stays alive through the
    // writing and the log lines even if its handle is released meanwhile.
    const std::shared_ptr<Link> resolved = resolveLink(link);
    if (!resolved) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "linkToBlob: {} access not valid, might be already deleted or "
                                "owned by path/node.",
                                logging::getLinkHandleString(link));
        return {};
    }
    Link::SerializedBlobData blob = resolved->toBlob(sizeLimit);
    if ((m_debugFlags.logPath.get() || m_debugFlags.logTagging.get()) &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "linkToBlob: {} {} {}",
                                logging::getLinkHandleString(link), resolved->toDebugString(),
                                tagoutput::formatOutgoingBlob(blob));
    }
    // `omitted` is tested first so that a complete blob does not use up the one-time report. With
    // logWarnings set, each shortened blob is reported.
    if (blob.omitted &&
        (!m_blobPayloadsOmittedReported.exchange(true) || m_debugFlags.logWarnings.get())) {
        // The written bytes are read back into a link only for the message, which can then show
        // the full link beside what is left of it.
        std::unique_ptr<Link> shortened =
            Link::fromBlob(m_tenantId.get(), clusterId(),
                           reinterpret_cast<const std::uint8_t*>(blob.bytes.data()), blob.size());
        UTIL_ASSERT_TEXT(shortened != nullptr, "shortenedLink!=nullptr");
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "linkToBlob: optional payload(s) of {} were omitted because "
                                "given binary buffer is too small => {} ",
                                resolved->toDebugString(), shortened->toDebugString());
    }
    return blob;
}

bool Correlation::checkResponseTaggingHeaders(const SubPath& subPath,
                                              ResponseTaggingHeaders& headers)
{
    const ResponseTaggingHeaders::Content content = headers.checkContent();
    if (content == ResponseTaggingHeaders::Content::OK) {
        return true;
    }
    // The number of warnings still allowed. Load and store are separate relaxed steps, so two
    // threads may spend the same unit and write one line more; the count does not wrap below 0,
    // since each stores one less than the positive value it read.
    std::uint8_t budget = m_incorrectHeaderWarnings.load(std::memory_order_relaxed);
    if (budget > 0) {
        m_incorrectHeaderWarnings.store(budget - 1, std::memory_order_relaxed);
        util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                "setCurrentNodeResponseTaggingHeaders: incorrect response tagging "
                                "headers are set {}, result={} : {}",
                                subPath.getDebugString(), ResponseTaggingHeaders::toString(content),
                                headers.toString());
    }
    // Comma-separated tracestate ids are warned about but still accepted; any other content that
    // is not OK gives false. The result is the same once the warnings are used up.
    return content == ResponseTaggingHeaders::Content::COMMA_SEPARATED_TRACESTATE_IDS;
}

} // namespace correlation
