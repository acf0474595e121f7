/*
 * Keeps a small context for paths that are not recorded, so that calls leaving them can still
 * carry tags. A start method registers the context under a handle made of lane and tag id, and
 * later calls find it again by that handle. Outgoing links combine the context's parent link with
 * its trace and span ids and, depending on the tagging mode, are wrapped in a trace context link.
 * A lookup shares ownership, so a context in use stays alive until the call is done. Use is
 * stamped with the coarse clock, which the collection of contexts is also given.
 */
#include <correlation/Correlation.h>

#include <correlation/CoarseClock.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathDebugText.h>
#include <correlation/SubPathContext.h>
#include <correlation/SubPathContextTable.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/ResponseTaggingHeaders.h>
#include <correlation/linking/TagOutput.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/ZemboLink.h>
#include <correlation/linking/ZemboV3Link.h>
#include <correlation/linking/ZemboV4Link.h>
#include <correlation/subpath/PathInfo.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <agent/communication/AgentId64.h>

#include <util/Log.h>

namespace correlation {

namespace {

// First link ids handed to a new context, one for each way of starting it: from an ignored link,
// skipped below a real parent link, and skipped as a root with an artificial link.
constexpr std::int32_t IGNORED_LINK_FIRST_LINK_ID = -2;
constexpr std::int32_t SKIPPED_PATH_FIRST_LINK_ID = 88888888;
constexpr std::int32_t SKIPPED_ROOT_PATH_FIRST_LINK_ID = -22222222;

// The two modes in which finishSubPathContextLink adds a trace context link. With another value,
// such as 0, the inner link is used alone.
constexpr std::int32_t TAGGING_MODE_ZQ_AND_TC = 1;
constexpr std::int32_t TAGGING_MODE_TC_ONLY = 2;

std::string linkText(const std::shared_ptr<Link>& link)
{
    return link ? logging::getLinkString(*link) : std::string("<null>");
}

} // namespace

// Ends with a usable handle in both outcomes: the context's own, or a plain ignored handle if the
// table does not create the context. Every call counts in PATHS_IGNORED and then in one of
// IGNORED_PATH_CONTEXTS or IGNORED_PATH_HANDLES.
HTrelline Correlation::startIgnoredLinkContext(std::int32_t tagId, std::uint32_t laneSelector,
                                               std::shared_ptr<Link> link,
                                               std::optional<std::int32_t> taggingMode)
{
    const HTrelline contextHandle = handle::makeSubPathContext(laneSelector, tagId);
    const bool debug = m_debugFlags.logSubPathContext.get() &&
                       util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG);
    // The text has to be made now, because the link is moved into the table below. It is skipped
    // when no debug line will be written.
    const std::string parentText = debug ? linkText(link) : std::string();
    m_stateData->counters.increment(CorrelationState::PATHS_IGNORED);
    const bool created =
        m_subPathContexts
            ->create(*this, contextHandle, std::move(link), IGNORED_LINK_FIRST_LINK_ID,
                     taggingMode.value_or(SubPathContextTable::DEFAULT_TAGGING_MODE), false)
            .created;
    if (created) {
        m_stateData->counters.increment(CorrelationState::IGNORED_PATH_CONTEXTS);
        if (debug) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "startPath(SUBPATH_CONTEXT): {} using parentlink {}",
                                    logging::getPathHandleString(contextHandle), parentText);
        }
        wakeSender();
        return contextHandle;
    }
    // Keeps the tag id but has no context behind it.
    const HTrelline ignored = handle::makeIgnored(tagId);
    m_stateData->counters.increment(CorrelationState::IGNORED_PATH_HANDLES);
    if (debug) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "startPath(SUBPATH_CONTEXT): failed to create context: using "
                                "simple ignored {}",
                                logging::getPathHandleString(ignored));
    }
    return ignored;
}

// `artificialLink` selects the first link id and the wording of the log line; the link itself is
// stored the same way in both cases. PATHS_IGNORED is not counted here, unlike in
// startIgnoredLinkContext.
HTrelline Correlation::startSkippedPathContext(std::int32_t tagId, std::uint32_t laneSelector,
                                               std::shared_ptr<Link> link, bool artificialLink,
                                               std::optional<std::int32_t> taggingMode)
{
    const HTrelline contextHandle = handle::makeSubPathContext(laneSelector, tagId);
    const bool debug = m_debugFlags.logSubPathContext.get() &&
                       util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG);
    const std::string parentText = debug ? linkText(link) : std::string();
    const bool created =
        m_subPathContexts
            ->create(*this, contextHandle, std::move(link),
                     artificialLink ? SKIPPED_ROOT_PATH_FIRST_LINK_ID : SKIPPED_PATH_FIRST_LINK_ID,
                     taggingMode.value_or(SubPathContextTable::DEFAULT_TAGGING_MODE), false)
            .created;
    // There is no fallback to an ignored handle here: the caller gets 0, and neither the counter
    // nor the sender is touched.
    if (!created) {
        return 0;
    }
    m_stateData->counters.increment(CorrelationState::IGNORED_PATH_CONTEXTS);
    if (debug) {
        if (artificialLink) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "startPath(SUBPATH_CONTEXT) SKIPPED(IGNORED) ROOTPATH {} "
                                    "using artificial link {}",
                                    logging::getPathHandleString(contextHandle), parentText);
        } else {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "startPath(SUBPATH_CONTEXT) SKIPPED(SAMPLED) SUBPATH: {} "
                                    "using parentlink {}",
                                    logging::getPathHandleString(contextHandle), parentText);
        }
    }
    wakeSender();
    return contextHandle;
}

// Reports success even if the table released nothing; the difference shows only in the debug line.
bool Correlation::endSubPathContext(HTrelline contextHandle)
{
    // The release has to stay the first operand: behind the logging tests it would be skipped
    // whenever debug logging is off.
    if (m_subPathContexts->release(contextHandle, CoarseClock::now()) &&
        m_debugFlags.logSubPathContext.get() &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "endPath(SUBPATH_CONTEXT): {} released context",
                                logging::getPathHandleString(contextHandle));
    }
    return true;
}

// No link object is made. The context handle itself is returned to stand for the local link, and
// the outcome in the table is not reported.
HTrelline Correlation::createSubPathContextLocalLink(HTrelline contextHandle)
{
    m_subPathContexts->addLocalLink(contextHandle, CoarseClock::now());
    return contextHandle;
}

// The local path gets no handle of its own; it works through the same context as the path that
// started it.
HTrelline Correlation::startSubPathContextLocalPath(HTrelline contextHandle)
{
    m_subPathContexts->addLocalPath(contextHandle, CoarseClock::now());
    return contextHandle;
}

// Lookup for calls that count as use of the context. Null means that the handle has no context,
// which callers have to test.
std::shared_ptr<SubPathContext> Correlation::useSubPathContext(HTrelline contextHandle)
{
    std::shared_ptr<SubPathContext> context = m_subPathContexts->find(contextHandle);
    if (context) {
        // Taken from the same clock as the time given to gc(), so the two can be compared.
        context->touch(CoarseClock::now());
    }
    return context;
}

// Returns copies of the ids, which stay valid after the context is gone. The lookup goes to the
// table directly, so asking for the ids does not stamp the context as used.
std::optional<std::pair<TraceId, SpanId>>
Correlation::getSubPathContextTraceContext(const char* apiName, HTrelline contextHandle)
{
    const std::shared_ptr<SubPathContext> context = m_subPathContexts->find(contextHandle);
    if (!context) {
        if (util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "{}(SUBPATH_CONTEXT): {} no traceId found", apiName,
                                    logging::getPathHandleString(contextHandle));
        }
        return std::nullopt;
    }
    if (m_debugFlags.logSubPathContext.get() &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "{}(SUBPATH_CONTEXT): {}: TraceId({}) RandomlyGenerated SpanId({})",
                                apiName, logging::getPathHandleString(contextHandle),
                                context->traceId()->toString(), toHexString(context->spanId()));
    }
    // Relies on the context holding a trace id, as the optional is dereferenced without a test.
    return std::make_pair(*context->traceId(), context->spanId());
}

std::uint32_t Correlation::collectSubPathContexts()
{
    return m_subPathContexts->gc(*this, CoarseClock::now());
}

// Builds the link for one outgoing call as a continuation of the context's parent link. It throws
// while the agent id is unknown, so callers wrap it in a try block and treat a failure as having
// no link.
std::shared_ptr<Link> Correlation::makeSubPathContextLink(SubPathContext& context)
{
    const CorrelationRuntimeConfig::Values& settings = m_config.current();
    ZemboLinkBase::OutgoingTagIds ids;
    ids.agentId = m_agentId.get(); // throws while the agent id is not known
    ids.tenantId = m_tenantId.get();
    ids.clusterId = clusterId();
    // Borrowed from the context; the caller's shared pointer keeps both alive during the call.
    const Link* parent = context.parentLink().get();
    // Null for a missing parent as well as for a parent of another link type, so one test below
    // covers both.
    const auto* ra4Parent = dynamic_cast<const ZemboV4Link*>(parent);
    // Depth and flags continue those of the parent; without one, the depth starts from a default
    // TagDepthInfo.
    const auto [depth, tagFlags] =
        deriveOutgoingTagIds(settings.ra4Extensions, ids,
                             parent != nullptr ? parent->getTagDepthInfo() : Link::TagDepthInfo{},
                             incomingTagFlags(parent));
    const bool traceContext = settings.ra4TraceContextExtension;
    // Reasons are passed on only from an ra4 parent and only with the extension enabled; otherwise
    // all ten bytes are zero.
    const std::array<std::uint8_t, 10> captureReasons =
        settings.traceCaptureReasonExtension && ra4Parent != nullptr
            ? ra4Parent->payload().captureReasons
            : std::array<std::uint8_t, 10>{};
    // Taken after the agent id was read, so a throw there does not use up link ids of the context.
    const SubPathContext::LinkIds linkIds = context.takeLinkIds();
    // Always ra4, whatever tagging version is configured.
    std::shared_ptr<Link> link = ZemboV4Link::create(
        ids, linkIds.linkIdWord, linkIds.pathInfo, depth, tagFlags, parent,
        traceContext ? context.traceId() : std::nullopt,
        traceContext ? std::optional<SpanId>(context.spanId()) : std::nullopt, captureReasons);
    // The ids go along even if the ra4 link was built without them, since a trace context link
    // needs them independently of that extension.
    return finishSubPathContextLink(std::move(link), parent, context.taggingMode(),
                                    context.traceId(), context.spanId());
}

// Common last step for links made from a context and for artificial root links. It takes over the
// inner link and returns the outermost one: the same object, or a trace context link that received
// it. With mode 0 the ra link comes back itself; with mode 2 it comes back wrapped.
std::shared_ptr<Link> Correlation::finishSubPathContextLink(std::shared_ptr<Link> link,
                                                            const Link* parent,
                                                            std::int32_t taggingMode,
                                                            const OptionalTraceId& traceId,
                                                            const SpanId& spanId) const
{
    const bool customTags = m_config.current().ra4CustomTagExtension.get();
    link->setOrigin(Link::ORIGIN_SUBPATH_CONTEXT);
    // Written in both directions, so the result follows the current setting whatever flag the link
    // was created with.
    if (customTags) {
        link->setFlag(Link::FLAG_FORWARDS_CUSTOM_BLOB);
    } else {
        link->clearFlag(Link::FLAG_FORWARDS_CUSTOM_BLOB);
    }
    if (taggingMode == TAGGING_MODE_ZQ_AND_TC || taggingMode == TAGGING_MODE_TC_ONLY) {
        TraceContextLink::CreationOptions options;
        options.traceContextMode = taggingMode;
        options.flags = customTags ? 1 : 0;
        options.traceId = traceId;
        options.spanId = spanId;
        link = TraceContextLink::create(parent, std::move(link), options);
        // `link` now names the wrapper, a new object that does not have the origin set on the
        // inner link above.
        link->setOrigin(Link::ORIGIN_SUBPATH_CONTEXT);
    }
    return link;
}

// Makes a parent link for a skipped path that has none, with a fresh random trace id and span id.
// Unlike makeSubPathContextLink it follows the configured tagging version. It can throw, which
// startSkippedRootPathContext turns into the handle 0.
std::shared_ptr<Link> Correlation::makeArtificialRootLink(std::int32_t tagId,
                                                          const ExternalPathData& external,
                                                          std::int32_t taggingMode,
                                                          std::int32_t trafficManagementExponent)
{
    const CorrelationRuntimeConfig::Values& settings = m_config.current();
    ZemboLinkBase::OutgoingTagIds ids;
    ids.tagId = tagId;
    ids.agentId = m_agentId.get(); // throws while the agent id is not known
    ids.tenantId = m_tenantId.get();
    ids.clusterId = clusterId();
    const std::uint8_t version = settings.taggingVersion.get();
    // Drawn before the path info, which is computed from the bytes of this same trace id.
    const OptionalTraceId traceId = TraceId::random();
    const SpanId spanId = generateRandomSpanId();
    // A path info supplied from outside takes precedence; the computed one fills in only for NONE.
    // It may itself be NONE, which the branches below allow for.
    const std::int32_t pathInfo =
        external.pathInfo != pathinfo::NONE
            ? external.pathInfo
            : pathinfo::computePathInfo(version, nullptr, &traceId->bytes());
    // The artificial link belongs to no recorded node, so all three link forms get -1 in place of
    // a link id.
    constexpr std::int32_t NO_LINK_ID = -1;
    std::shared_ptr<Link> link;
    // Only version 4 is tested by number. For other versions the path info decides: with version 3
    // and a path info of NONE the plain ZemboLink is made, otherwise a ZemboV3Link.
    if (version == 4) {
        const auto [depth, tagFlags] =
            deriveOutgoingTagIds(settings.ra4Extensions, ids, Link::TagDepthInfo{}, 0);
        // Captured by the traffic management, when it is in force.
        const bool reasons = settings.traceCaptureReasonExtension && trafficManagementExponent != 0;
        const bool traceContext = settings.ra4TraceContextExtension;
        link = ZemboV4Link::create(
            ids, NO_LINK_ID, pathInfo, depth, tagFlags, nullptr,
            traceContext ? traceId : std::nullopt,
            traceContext ? std::optional<SpanId>(spanId) : std::nullopt,
            reasons ? TraceCaptureReason::fromFlags(TraceCaptureReason::ATM).bytes()
                    : std::array<std::uint8_t, 10>{});
    } else if (pathInfo == pathinfo::NONE) {
        // This form takes no path info, so it fits only when there is none to carry.
        link = ZemboLink::create(ids, NO_LINK_ID);
    } else {
        link = ZemboV3Link::create(ids, NO_LINK_ID, pathInfo);
    }
    return finishSubPathContextLink(std::move(link), nullptr, taggingMode, traceId, spanId);
}

// Builds the artificial root link and starts a context with it as the parent link, so links
// created later in that context continue the same root.
HTrelline Correlation::startSkippedRootPathContext(std::int32_t tagId, std::uint32_t laneSelector,
                                                   const ExternalPathData& external,
                                                   const OptionalPathData* optional,
                                                   std::int32_t trafficManagementExponent)
{
    // Missing optional data counts as 0 for the link, which then gets no trace context wrapper.
    // The context is given an empty option instead, further down, so that the table's default mode
    // applies there.
    const std::int32_t taggingMode =
        optional != nullptr ? static_cast<std::int32_t>(optional->taggingMode) : 0;
    std::shared_ptr<Link> link;
    try {
        link = makeArtificialRootLink(tagId, external, taggingMode, trafficManagementExponent);
    } catch (const std::exception&) {
        // No agent id yet, or no memory: no context.
        return 0;
    }
    // Outside the try block on purpose of scope: only failures in building the link are turned
    // into 0 above.
    return startSkippedPathContext(tagId, laneSelector, std::move(link), true,
                                   optional != nullptr ? std::optional<std::int32_t>(taggingMode)
                                                       : std::nullopt);
}

// Stores a new link and hands out its handle. A missing context, a failed build and a failed store
// all come back as IGNORED_LINK, so the caller has one value to handle and never sees
// INVALID_LINK.
HLink Correlation::createSubPathContextLink(HTrelline contextHandle)
{
    // Stamps the context as used before the link is built, so the stamp remains even if building
    // fails.
    const std::shared_ptr<SubPathContext> context = useSubPathContext(contextHandle);
    if (!context) {
        return IGNORED_LINK;
    }
    std::shared_ptr<Link> link;
    try {
        link = makeSubPathContextLink(*context);
    } catch (const std::exception&) {
        // No agent id yet, or no memory: the call carries no link.
        return IGNORED_LINK;
    }
    // Made before the link is moved into the store, after which `link` is empty.
    const std::string text =
        m_debugFlags.logSubPathContext.get() ? logging::getLinkString(*link) : std::string();
    const HLink handle = storeLink("createLink", LinkStorage::ACCESSOR, std::move(link));
    if (handle == INVALID_LINK) {
        return IGNORED_LINK;
    }
    if (m_debugFlags.logSubPathContext.get() &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "createLink(SUBPATH_CONTEXT): {}, {} {}",
                                logging::getPathHandleString(contextHandle),
                                logging::getLinkHandleString(handle), text);
    }
    return handle;
}

// The path is not recorded, so there is nothing to attach the link to: adding it just ends its
// life. The context is not looked up, its handle serves the log line only, and the answer is true
// in every case.
bool Correlation::addSubPathContextLink(HTrelline contextHandle, HLink link)
{
    if (m_debugFlags.logSubPathContext.get() &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG, "addLink(SUBPATH_CONTEXT): {}, {}",
                                logging::getPathHandleString(contextHandle),
                                logging::getLinkHandleString(link));
    }
    // Comes after the log line, which still describes the link by its handle.
    deleteLink(link);
    return true;
}

// Creates a link and writes its tags in one call. The link is never stored and has no handle; it
// is gone when the method returns. False covers a missing context, a failed build and tags that
// were not written.
bool Correlation::createAddSerializeSubPathContextLink(HTrelline contextHandle,
                                                       std::int32_t linkSensorId,
                                                       Link::SerializationData& data, bool sync)
{
    // Looked up without a stamp; the context is stamped below, once the link has been built.
    const std::shared_ptr<SubPathContext> context = m_subPathContexts->find(contextHandle);
    std::shared_ptr<Link> link;
    bool written = false;
    if (context) {
        try {
            link = makeSubPathContextLink(*context);
            context->touch(CoarseClock::now());
            written = tagoutput::fillOutgoingTags(
                *link, nullptr, data, context->taggingMode(),
                m_config.current().settingTraceParentDisabled.get(), sync);
        } catch (const std::exception&) {
            // No agent id yet, or no memory: nothing is written.
            link.reset();
        }
    }
    if (!link) {
        if (util::Log::isLoggable(&m_warningLog, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                    "createAddSerializeLink(SUBPATH_CONTEXT): {} not existing, "
                                    "linkSensorId({})",
                                    logging::getPathHandleString(contextHandle), linkSensorId);
        }
        return false;
    }
    if (m_debugFlags.logSubPathContext.get() &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            &m_log, util::Log::LEVEL_DEBUG,
            "createAddSerializeLink(SUBPATH_CONTEXT): {}, {} linkSensorId({}), {} {} {}",
            logging::getPathHandleString(contextHandle), logging::getLinkString(*link),
            linkSensorId, sync ? "SYNC" : "ASYNC", tagoutput::formatOutgoingTags(data),
            tagoutput::formatOutgoingBlob(data.blob != nullptr ? *data.blob
                                                               : Link::SerializedBlobData{}));
    }
    // Can be false although a link exists and was logged, namely when fillOutgoingTags reported
    // false.
    return written;
}

// Returns headers that name the context's trace, or null when the mode is neither 1 nor 2, the
// context is missing or building them throws.
std::unique_ptr<ResponseTaggingHeaders>
Correlation::createSubPathContextResponseTaggingHeaders(HTrelline contextHandle)
{
    const std::uint32_t mode = m_config.current().responseTaggingMode.get();
    // Tested before the lookup, so a call with response tagging off does not stamp the context as
    // used.
    if (mode != 1 && mode != 2) {
        return nullptr;
    }
    const std::shared_ptr<SubPathContext> context = useSubPathContext(contextHandle);
    if (!context) {
        return nullptr;
    }
    std::unique_ptr<ResponseTaggingHeaders> headers;
    // The span id is drawn anew for each response, while the trace id is the context's own and
    // stays the same across calls.
    try {
        // The path is not recorded: its trace is not sampled here.
        headers = tagoutput::createResponseTaggingHeaders(
            m_tenantId.get(), clusterId(), *context->traceId(), generateRandomSpanId(), 0);
    } catch (const std::exception&) {
        return nullptr;
    }
    // The headers may be null even without an exception, so they are tested before being printed.
    // One of the three debug flags is enough for the line.
    if (headers &&
        (m_debugFlags.logPath.get() || m_debugFlags.logTagging.get() ||
         m_debugFlags.logSubPathContext.get()) &&
        util::Log::isLoggable(&m_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "createCurrentNodeResponseTaggingHeaders(SUBPATH_CONTEXT): {}, "
                                "setting {}",
                                logging::getPathHandleString(contextHandle), headers->toString());
    }
    return headers;
}

} // namespace correlation
