// The identity and trace data of a sub-path: what a start records from the caller, the path's
// TraceId, server id and path info, and the texts that show them.

#include <correlation/subpath/SubPath.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/Link.h>
#include <correlation/linking/TraceId.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/PathInfo.h>

#include <agent/serveridlogic/ServerIdLogic.h>
#include <util/Log.h>
#include <util/detail/SpinLockWord.h>
#include <util/tracecontext/TraceContext.h>

#include <fmt/format.h>

namespace correlation {

namespace {

constexpr std::uint8_t PARAMETER_BITS_AGGREGATION = 15;

// The capture reasons a plain path is given without a link that decides one.
constexpr std::uint64_t CAPTURE_REASON_TRAFFIC_MANAGEMENT = 1;
constexpr std::uint64_t CAPTURE_REASON_SPAN_PROTOCOL = 18;

bool neverSamplesSubPaths(std::int32_t sensorId) noexcept
{
    return sensorId == 3 || sensorId == 51 || sensorId == 52 || sensorId == 59;
}

} // namespace

void SubPath::applyStartData(Correlation& correlation, const StartData& data)
{
    m_optionalPathData.parameterBits =
        correlation.startupConfig().nodeAggregation ? PARAMETER_BITS_AGGREGATION : 0;
    if (data.optionalData != nullptr) {
        setOptionalPathData(correlation, *data.optionalData);
    }
    m_hasIncomingLink = data.hasIncomingLink;
    if (data.hasIncomingLink && data.incomingTracestate) {
        m_tracestate = std::string(*data.incomingTracestate);
    } else {
        m_tracestate.reset();
    }
    const ExternalPathData* external = data.externalData;
    const auto& settings = correlation.config().current();
    if (m_type == Type::PATH && settings.traceCaptureReasonExtension.get() &&
        !data.hasIncomingLink) {
        // A link decides the reason of a path it starts (links join later).
        if (correlation.isSpanProtocol()) {
            m_traceCaptureReason = MinimalBytes::fromUint64(CAPTURE_REASON_SPAN_PROTOCOL);
        } else if (external != nullptr && external->traceCaptureReason.isValid()) {
            m_traceCaptureReason = external->traceCaptureReason;
        } else if (correlation.trafficManagementExponent() != 0) {
            m_traceCaptureReason = MinimalBytes::fromUint64(CAPTURE_REASON_TRAFFIC_MANAGEMENT);
        }
    }
    if (external != nullptr) {
        if (external->traceId) {
            assignTraceId(TraceId(*external->traceId));
        }
        if (external->spanId) {
            m_externalSpanId = external->spanId;
        }
    }
}

void SubPath::assignTraceId(const TraceId& traceId)
{
    if (m_spareTraceId) {
        *m_spareTraceId = traceId;
        m_traceId = std::move(m_spareTraceId);
    } else {
        m_traceId = std::make_shared<TraceId>(traceId);
    }
}

void SubPath::setOptionalPathData(Correlation& correlation, const OptionalPathData& data)
{
    m_optionalPathData.threadId = data.threadId;
    m_optionalPathData.threadName = data.threadName;
    m_optionalPathData.taggingMode = data.taggingMode;
    m_optionalPathData.subPathSampling = data.subPathSampling;
    m_optionalPathData.parameterBits =
        correlation.startupConfig().nodeAggregation ? data.parameterBits : 0;
}

void SubPath::ensureTraceId(Correlation& correlation)
{
    m_traceContextInUse = correlation.config().current().ra4TraceContextExtension.get() ||
                          m_optionalPathData.taggingMode != TaggingMode::ZQ_ONLY;
    if (m_traceId) {
        return;
    }
    // An incoming link supplies its TraceId once links carry one.
    assignTraceId(TraceId::random());
    if (correlation.agentType() == agent::AgentType::Z &&
        correlation.firstTime(Correlation::LoggedOnce::OWN_TRACE_ID)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_INFO,
                                "qMavone called startPath without external TraceId at least once "
                                "(legacy qTavine): {}, generated an own TraceId({})",
                                getDebugString(), m_traceId->toString());
    }
}

void SubPath::applyServerIdSource(Correlation& correlation)
{
    if (serverIdSource() != ServerIdSource::TRACE_ID || !m_traceId) {
        return;
    }
    const std::int32_t derived =
        correlation.serverIdLogic().deriveServerIdFromTraceId(m_traceId->bytes());
    if (derived != 0 || !correlation.config().current().requireSpecificServerIds.get()) {
        m_serverId = derived;
    }
}

void SubPath::setPathInfo(Correlation& correlation, std::int32_t pathInfo)
{
    if (pathInfo != pathinfo::NONE) {
        m_pathInfo = pathInfo;
        return;
    }
    const bool fromTraceId = m_traceId && correlation.config().current().pathInfoFromTraceId.get();
    m_pathInfo = pathinfo::computePathInfo(m_taggingVersion, nullptr,
                                           fromTraceId ? &m_traceId->bytes() : nullptr);
}

void SubPath::setSubPathSampling(bool enabled, std::int32_t sensorId) noexcept
{
    if (neverSamplesSubPaths(sensorId)) {
        m_optionalPathData.subPathSampling = false;
    } else if (!m_optionalPathData.subPathSampling) {
        m_optionalPathData.subPathSampling = enabled;
    }
}

std::optional<std::string> SubPath::getTracestate(std::uint32_t writeMode) const
{
    if (writeMode == 0 || !m_hasIncomingLink || !m_tracestate) {
        return std::nullopt;
    }
    if (writeMode == 2) {
        return m_tracestate;
    }
    std::string foreign = *m_tracestate;
    util::tracecontext::removeTraceStateKeys(
        util::tracecontext::filterOwnTraceStateEntries(*m_tracestate), foreign);
    if (foreign.find_first_not_of(", \t") == std::string::npos) {
        return std::nullopt;
    }
    return foreign;
}

std::optional<SubPath::SpanContext> SubPath::getParentSpanContext() const
{
    // A local path's parent is the node its local link came from, which its local-path
    // information records; otherwise the span the incoming link names.
    if (!m_incomingLink) {
        return std::nullopt;
    }
    const std::optional<SpanId> spanId = m_incomingLink->getSpanId();
    if (!spanId || !isValidSpanId(*spanId)) {
        return std::nullopt;
    }
    return SpanContext{*spanId, !m_incomingLink->isIgnored()};
}

std::string SubPath::getDetailedDebugString(const Correlation* correlation) const
{
    std::string text = getDebugString();
    if (correlation != nullptr) {
        fmt::format_to(std::back_inserter(text), " currentRootNodeAge({})",
                       logging::getMillisecondsString(getRootNodeAge(*correlation).count()));
    }
    // The sequence number of written messages joins with the sending cycle.
    fmt::format_to(std::back_inserter(text),
                   " seqNo({}) nextNodeIdx({}) Nodes(finished={}, skipped={})", 0, nextNodeIdx(),
                   finishedNodeCount(), skippedNodeCount());
    std::size_t listSize = 0;
    {
        util::detail::SpinWordGuard lock(nodeListLockWord());
        listSize = nodeListSize();
    }
    fmt::format_to(std::back_inserter(text), " nodeListSize({})", listSize);
    fmt::format_to(std::back_inserter(text), " ended({}) nodeLimitReached({}) ",
                   isEnded() ? "TRUE" : "FALSE", nodeLimitReached() ? "TRUE" : "FALSE");
    const std::int64_t start = isLocalPath() ? m_linkCreationNanos : m_startNanos;
    if (m_startNanos > 0) {
        fmt::format_to(std::back_inserter(text), "startTime({}.{:03}) ", start / 1'000'000'000,
                       (start / 1'000'000) % 1000);
        fmt::format_to(std::back_inserter(text), "inactivity({}) ",
                       logging::getMillisecondsString(CoarseClock::now() - coarseLastActivity()));
    }
    if (isMainPath()) {
        text += subPathV2AddOn.main()->getDebugString();
    }
    return text;
}

void SubPath::resetPathData() noexcept
{
    m_serverId = 0;
    m_clusterId = id::ClusterId{-1};
    m_tenantId = id::TenantId{0};
    m_subAgentId = 0;
    m_subAgentIdGiven = false;
    m_taggingVersion = 0;
    m_pathInfo = -1;
    m_traceContextIds = {};
    // Field by field: a fresh record would build and destroy its strings on every release.
    m_optionalPathData.parameterBits = 0;
    m_optionalPathData.threadId = 0;
    m_optionalPathData.threadName.clear();
    m_optionalPathData.taggingMode = TaggingMode::ZQ_ONLY;
    m_optionalPathData.subPathSampling.reset();
    m_traceCaptureReason = MinimalBytes{};
    m_traceCaptureReasonsAttribute.reset();
    m_traceCaptureReasonsAttributeBuilt = false;
    // A TraceId nobody else shares serves the next path of this object: no allocation per path.
    if (m_traceId && m_traceId.use_count() == 1) {
        m_spareTraceId = std::move(m_traceId);
    }
    m_traceId.reset();
    m_externalSpanId.reset();
    m_tracestate.reset();
    m_hasIncomingLink = false;
    m_traceContextInUse = false;
    m_orphaned.store(false, std::memory_order_relaxed);
    m_ignoredCounted.store(false, std::memory_order_relaxed);
    m_linkCounter.store(0, std::memory_order_relaxed);
    m_pathSpanId.reset();
}

} // namespace correlation
