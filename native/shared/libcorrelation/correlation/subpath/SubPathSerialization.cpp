// The sub-path message: one message per path and sending cycle, written back to front, so
// every writer below writes its fields in the reverse of their wire order.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/DeletionTask.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/linking/TraceContextLink.h>
#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanId.h>
#include <correlation/subpath/LocalPathControlContext.h>
#include <correlation/subpath/StringHashDetection.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <agent/communication/SendContext.h>
#include <protostream/OutputBuffer.h>
#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/IStringCache.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <climits>
#include <exception>

namespace correlation {

namespace {

using protostream::protocols::messages::AGENT_ERROR;
using protostream::protocols::messages::SubPathMessageEncoder;
using protostream::protocols::messages::SubPathMetaDataMessageEncoder;

constexpr std::uint16_t CCSID_UTF8_SUB_PATH_SERIALIZATION = 1209;
constexpr std::int64_t NANOS_PER_MILLI_SUB_PATH_SERIALIZATION = 1'000'000;
constexpr std::int64_t NANOS_PER_MICRO_SUB_PATH_SERIALIZATION = 1'000;

bool isSet(const util::HashableString& value) noexcept
{
    return !value.empty() || value.hash() != 0 || value.ccsid() != 0 || value.unavailable();
}

const char* traceStateModeName(std::uint32_t mode) noexcept
{
    switch (mode) {
    case 0:
        return "TraceStateWriteMode::DISABLED";
    case 1:
        return "TraceStateWriteMode::NON_RA4";
    case 2:
        return "TraceStateWriteMode::FULL";
    default:
        return "invalid TraceStateWriteMode enum";
    }
}

/// Appends to the collected debug text when one is collected.
template <typename... Args>
void debugPiece(std::string* text, fmt::format_string<Args...> format, Args&&... args)
{
    if (text != nullptr) {
        fmt::format_to(std::back_inserter(*text), format, std::forward<Args>(args)...);
    }
}

} // namespace

std::uint64_t SubPath::agentId64() const noexcept
{
    return subAgentId();
}

void SubPath::setThreadInfo(std::uint32_t threadId, util::HashableString threadName)
{
    m_optionalPathData.threadId = threadId;
    m_optionalPathData.threadName = std::move(threadName);
}

void SubPath::resetSending() noexcept
{
    m_seqNo = 0;
    m_pathDataUpdated.store(0, std::memory_order_relaxed);
    m_lastActivityOffset.store(1, std::memory_order_relaxed);
    for (std::atomic<bool>* f : {&m_serialized, &m_lastMessageSent, &m_droppedForSize,
                                 &m_finalizedAtCycleStart, &m_updateMode, &m_outgoingLinkCreated,
                                 &m_localLinksCreated, &m_ownLocalPartSentFinished}) {
        f->store(false, std::memory_order_relaxed);
    }
    m_maxWrittenNodeIdx = -1;
    m_rootNodeFlags.store(0, std::memory_order_relaxed);
    resetLocalPathSending();
    m_incomingLink.reset();
    m_foreignLink.reset();
}

void SubPath::fillSendContext(agent::communication::SendContext& sendContext) const
{
    if (m_serverId == -1) {
        sendContext.target = {4, -1};
    } else if (m_serverId == 0) {
        sendContext.target = {3, 0};
    } else {
        sendContext.target = {2, m_serverId};
    }
    sendContext.senderId = agentId64();
    sendContext.priority = 0;
}

bool SubPath::toProtobufOutputStream(Correlation& correlation, protostream::OutputBuffer& buffer,
                                     LocalPathControlContext& context,
                                     agent::communication::SendContext& sendContext,
                                     bool deleteSentNodes)
{
    StringHashDetection detection(correlation, *this, buffer);

    // The nodes of the message are prepared first: collected, aggregated, given indexes.
    prepareNodes(correlation, context);
    if (correlation.debugFlags().logPathProcessing.get()) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "PreProcessing: {} nodes({})", getDebugString(), context.nodeCount);
    }

    SubPathMessageEncoder encoder(buffer);
    context.localPathsWritten = 0;
    if (isMainPath()) {
        try {
            context.localPathsWritten = processLocalPaths(correlation, context.sendState,
                                                          context.now, encoder, sendContext, true);
        } catch (const std::exception& e) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                    "Serialization of LocalPaths failed for {} caused by: {}",
                                    getDebugString(), e.what());
        }
    }
    if (isIgnored()) {
        toProtobufOutputStreamIgnored(correlation, encoder, sendContext);
    } else {
        writeSubPathMessage(correlation, context, encoder, sendContext, detection.hashCount());
    }
    encoder.close();
    if (deleteSentNodes && context.nodes != nullptr && !context.nodes->empty()) {
        DeletionTask::execute(correlation, *context.nodes, DeletionTask::Context{this, false});
    }
    return true;
}

bool SubPath::toProtobufOutputStreamIgnored(Correlation& correlation,
                                            SubPathMessageEncoder& encoder,
                                            agent::communication::SendContext& sendContext)
{
    const bool debug = correlation.debugFlags().logPathProcessing.get();
    try {
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "BEGIN IGNORED {}",
                                    getDebugString());
        }
        fillSendContext(sendContext);
        encoder.writeLastMessage(true);
        {
            SubPathMetaDataMessageEncoder meta = encoder.startMetaData();
            // The incoming link's parent fields end up last on the wire.
            if (m_incomingLink) {
                m_incomingLink->fillProtostream(meta);
            }
            meta.writeStartTime(static_cast<std::uint64_t>(
                logging::roundHalfEven(m_startNanos, NANOS_PER_MILLI_SUB_PATH_SERIALIZATION)));
            meta.writeSensorId(m_sensorId);
            meta.writeMultiplicity(0);
            meta.writeAllStringsInlined(true);
        }
        encoder.writeTagId(m_tagId);
        encoder.writeSequence(m_seqNo);
        encoder.writeAgentId64(agentId64());
        if (m_pathInfo != -1) {
            encoder.writePathInfo(m_pathInfo);
        }
        encoder.writePrunedBySampling(true);
        setFlag(m_serialized, true);
        setFlag(m_lastMessageSent, true);
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "END IGNORED {}",
                                    getDebugString());
        }
    } catch (const std::exception& e) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "SubPath::toProtobufOutputStreamIgnored Exception: {} {}",
                                getDebugString(), e.what());
        throw;
    }
    return true;
}

bool SubPath::writeSubPathMessage(Correlation& correlation, LocalPathControlContext& context,
                                  SubPathMessageEncoder& encoder,
                                  agent::communication::SendContext& sendContext,
                                  const std::uint32_t& hashedStrings)
{
    const bool debug = correlation.debugFlags().logPathProcessing.get();
    std::string collected;
    std::string* text = debug ? &collected : nullptr;
    try {
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG, "BEGIN  {}",
                                    getDebugString());
        }
        fillSendContext(sendContext);
        context.sendContext = &sendContext;

        bool nodesWritten = true;
        if (isMainPath()) {
            if ((context.nodeCount > 0 || context.final) &&
                !(context.final && flag(m_ownLocalPartSentFinished))) {
                writeLocalPath(correlation, context, encoder);
            }
        } else if (context.nodeCount > 0) {
            nodesWritten = writeNodeList(correlation, context, &encoder, nullptr);
        }
        const bool firstMessage = m_seqNo == 0;
        bool lastMessage = context.final && nodesWritten;
        if (isMainPath() &&
            (subPathV2AddOn.main()->allCount.load() > 0 || hasCreatedLocalLinks())) {
            // Local paths may still come until the main path is finalized, also from a link
            // that none has used yet: a last message now would free the slot they look for.
            lastMessage = isFinalizedAtCycleStart() &&
                          (!subPathV2AddOn.main()->hasProcessingLocalPaths() || isTimedOut() ||
                           isStopped());
        }
        if (lastMessage) {
            if (const std::uint8_t error = agentError(); error != 0) {
                encoder.writeAgentError(static_cast<AGENT_ERROR>(error));
                debugPiece(text, "agentError({}) ", error);
            }
            setFlag(m_lastMessageSent, true);
        }

        if (!correlation.isSpanProtocol()) {
            encoder.writeLastMessage(lastMessage);
            debugPiece(text, "lastMessage({}) ", lastMessage ? "TRUE" : "FALSE");
            SubPathMetaDataMessageEncoder meta = encoder.startMetaData();
            if (isMainPath()) {
                MainPathInfo* main = subPathV2AddOn.main();
                UTIL_ASSERT_TEXT(main != nullptr, "main");
                main->toProtobufOutputStreamNodeAutosensorRecords(correlation, meta);
            }
            writeTraceParent(correlation, meta, sendContext, text);

            const auto startMillis =
                logging::roundHalfEven(m_startNanos, NANOS_PER_MILLI_SUB_PATH_SERIALIZATION);
            meta.writeStartTime(static_cast<std::uint64_t>(startMillis));
            meta.writeSensorId(m_sensorId);
            debugPiece(text, "startTime({}.{:03}) sensorId({}) ", startMillis / 1000,
                       startMillis % 1000, m_sensorId);
            if (m_multiplicityExponent != 0) {
                const std::int32_t multiplicity = std::int32_t{1} << m_multiplicityExponent;
                meta.writeMultiplicity(multiplicity);
                debugPiece(text, "multiplicity({}) ", multiplicity);
            }

            if (correlation.config().current().traceCaptureReasonExtension.get() &&
                m_traceCaptureReason.isValid()) {
                applyFixedCaptureReason(correlation);
                auto reason = meta.startTraceCaptureReason();
                reason.writeFormat(m_traceCaptureReason.version());
                reason.writeValue(m_traceCaptureReason.toUint64());
                if (text != nullptr) {
                    debugPiece(text, "traceCaptureReason({}) ",
                               TraceCaptureReason::toString(m_traceCaptureReason));
                }
            }

            if (firstMessage) {
                const std::uint32_t mode = correlation.config().current().traceStateWriteMode.get();
                if (std::optional<std::string> tracestate = getTracestate(mode);
                    tracestate && !tracestate->empty()) {
                    auto string = meta.startTracestate();
                    string.writeValue(*tracestate);
                    string.writeCcsid(CCSID_UTF8_SUB_PATH_SERIALIZATION);
                    debugPiece(text, "traceState(mode={},'{}') ", traceStateModeName(mode),
                               *tracestate);
                }
            }

            const std::int32_t skipped = skippedNodeCount();
            if (skipped != 0) {
                // A count that wrapped past the largest value is sent as the largest.
                if (skipped < -1) {
                    meta.writeSkippedNodeCount(INT32_MAX);
                    m_skippedNodes.store(INT32_MIN);
                } else {
                    meta.writeSkippedNodeCount(skipped);
                }
                debugPiece(text, "skippedNodeCount({}) ", skipped);
            }

            if (lastMessage) {
                const std::int64_t micros = logging::roundHalfEven(
                    std::max<std::int64_t>(0, duration()), NANOS_PER_MICRO_SUB_PATH_SERIALIZATION);
                meta.writeDuration(static_cast<std::uint64_t>(micros));
                debugPiece(text, "duration({}) ", micros);
            }

            if (isNormalPath()) {
                OptionalPathData& optional = m_optionalPathData;
                if (optional.threadId != 0) {
                    meta.writeThreadId(optional.threadId);
                    debugPiece(text, "threadId({}) ", optional.threadId);
                    optional.threadId = 0;
                }
                if (isSet(optional.threadName)) {
                    meta.writeThreadName(optional.threadName);
                    if (text != nullptr) {
                        debugPiece(text, "threadName({}) ",
                                   logging::getHashableStringText(optional.threadName));
                    }
                    optional.threadName.clear();
                }
            }

            if (isOrphaned()) {
                meta.writeOrphaned(true);
                debugPiece(text, "orphaned(TRUE) ");
            }

            // Strings written as hash references need the server's string table, unless the
            // whole path travels in this one message with every string inline.
            if (hashedStrings == 0 &&
                ((firstMessage && lastMessage) ||
                 (correlation.stringCache().isInlineStrings() &&
                  correlation.agentType() != static_cast<agent::AgentType>(2)))) {
                meta.writeAllStringsInlined(true);
            }

            if (firstMessage) {
                correlation.writeSubPathResourceAttributes(meta);
            }
            meta.close();

            encoder.writeTagId(m_tagId);
            encoder.writeSequence(m_seqNo);
            encoder.writeAgentId64(agentId64());
            debugPiece(text, "serverId({}) seqNo({}) ", m_serverId, m_seqNo);
            if (m_pathInfo != -1) {
                encoder.writePathInfo(m_pathInfo);
                debugPiece(text, "pathInfo({}) ", m_pathInfo);
            }
        }

        ++m_seqNo;
        setFlag(m_serialized, true);
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "END    {} nextIdx({}) {}", getDebugString(), nextNodeIdx(),
                                    collected);
        }
        m_lastUpdateNanos = context.now;
    } catch (const std::exception& e) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "SubPath::process Exception: {} {}", getDebugString(), e.what());
        throw;
    }
    return true;
}

void SubPath::writeTraceParent(Correlation& correlation, SubPathMetaDataMessageEncoder& meta,
                               agent::communication::SendContext& sendContext,
                               std::string* debugText)
{
    // Back to front: the link's parent fields, the path's trace parent, then the foreign tag,
    // which stands first on the wire.
    static_cast<void>(sendContext);
    constexpr agent::AgentType NO_TRACE_ID_AGENT = static_cast<agent::AgentType>(7);
    bool linkHasTraceId = false;
    if (m_incomingLink) {
        m_incomingLink->fillProtostream(meta);
        if (debugText != nullptr) {
            debugPiece(debugText, "PARENT:{} ", m_incomingLink->toDebugString());
        }
        linkHasTraceId = m_incomingLink->hasTraceId();
    }
    if (m_traceId && m_traceId->isValid()) {
        const TraceId::Bytes& id = m_traceId->bytes();
        const std::string_view traceId(reinterpret_cast<const char*>(id.data()), id.size());
        auto parent = meta.startTraceContextParent();
        if (!m_externalSpanId ||
            dynamic_cast<const TraceContextLink*>(m_incomingLink.get()) != nullptr) {
            parent.writeTraceId(traceId);
            if (debugText != nullptr) {
                debugPiece(debugText, "{}(TraceId={}) ", hasIncomingLink() ? "NonRoot" : "Root",
                           m_traceId->toString());
            }
        } else {
            const auto& span = *m_externalSpanId;
            parent.writeSpanId(
                std::string_view(reinterpret_cast<const char*>(span.data()), span.size()));
            parent.writeTraceId(traceId);
            if (debugText != nullptr) {
                debugPiece(debugText, "Ext(TraceId={},SpanId={}) ", m_traceId->toString(),
                           toHexString(span));
            }
        }
    } else if (!linkHasTraceId && correlation.agentType() != NO_TRACE_ID_AGENT &&
               util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_INFO) &&
               correlation.shallLogWarning()) {
        util::Log::logFormatted(
            &correlation.log(), util::Log::LEVEL_INFO,
            "TC is enabled but no TraceId was sent {} TraceId({}) Parent({}) Foreign({})",
            getDebugString(), "NULL",
            m_incomingLink ? m_incomingLink->toDebugString() : std::string("NULL"),
            m_foreignLink ? m_foreignLink->toDebugString() : std::string("NULL"));
    }
    if (m_foreignLink) {
        m_foreignLink->fillProtostream(meta);
        if (debugText != nullptr) {
            debugPiece(debugText, "FOREIGN:{} ", m_foreignLink->toDebugString());
        }
    }
}

} // namespace correlation
