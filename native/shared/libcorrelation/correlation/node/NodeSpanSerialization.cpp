// A node as a span of the span protocol: its span is brought up to date with what the node
// collected and filed in the cycle's export under its trace group.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/spanprotocol/CSEGroupingKey.h>
#include <correlation/spanprotocol/Span.h>
#include <correlation/spanprotocol/SpanExportBuilder.h>
#include <correlation/subpath/LocalPathControlContext.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <algorithm>

namespace correlation {

namespace {

constexpr std::int32_t SPAN_KIND_INTERNAL = 1;

bool verboseDebug(Correlation& correlation)
{
    return correlation.isVerboseSpanLogging() &&
           util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_DEBUG);
}

/// The path's own parent of its top node: the span id handed in with the path, else the
/// parent span of its incoming link; none when all zero.
std::optional<SpanId> topNodeParent(const SubPath& path)
{
    if (path.externalSpanId() && isValidSpanId(*path.externalSpanId())) {
        return *path.externalSpanId();
    }
    if (const std::optional<SubPath::SpanContext> parent = path.getParentSpanContext();
        parent && isValidSpanId(parent->spanId)) {
        return parent->spanId;
    }
    return std::nullopt;
}

} // namespace

void Node::createSpan(std::int64_t startTime)
{
    if (!m_span) {
        m_span = std::make_shared<span::Span>(startTime);
    }
}

bool Node::serializeNodeAsSpan(Correlation& correlation, SubPath& path,
                               LocalPathControlContext& context, span::SpanExportBuilder& builder)
{
    bool filed = false;
    // A link node becomes part of its parent's span (a span link) once link spans exist; it
    // has no span of its own.
    if (type != Link) {
        // The span starts with the node: its entry on the path's clock.
        createSpan(path.startNanos() + std::max<std::int64_t>(entryTime, 0));
        prepareSpanSerialization(correlation, path, path.localLinkTable(), context.final);
        if (syncNodeToSpan(correlation, path, context.now)) {
            m_span->mLastSerializeTime = context.now;
            builder.addSpan(span::CSEGroupingKey(TraceId(m_span->traceId), path.pathInfo()),
                            m_span);
            filed = true;
        }
    }
    setContentChanged(false);
    return filed;
}

bool Node::syncNodeToSpan(Correlation& correlation, SubPath& path, std::int64_t now)
{
    span::Span& span = *m_span;
    const bool verbose = verboseDebug(correlation);
    const bool completed = isCompleted();
    const bool sent = span.updateSequenceNo != 0;
    span.sendReason = completed ? span::SendReason::Ended
                      : sent    ? span::SendReason::KeepAlive
                                : span::SendReason::NewOrChanged;
    std::string reason;
    if (!span.IsNew(now, verbose ? &reason : nullptr)) {
        if (verbose) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Won't sync Span ({}) from {}", reason,
                                    toDebugString(correlation));
        }
        return false;
    }
    if (span.sendReason == span::SendReason::KeepAlive) {
        if (verbose) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Won't sync Span {} (keepalive only) from {}",
                                    span.toDebugString(), toDebugString(correlation));
        }
        return true;
    }

    if (!sent) {
        // The identity, fixed by the first pass that sends the span.
        if (!hasSpanId) {
            util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                    "Can't get SpanId from the Node, won't serialize Span ({})",
                                    span.toDebugString());
            return false;
        }
        if (!path.traceId() || !path.traceId()->isValid()) {
            util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                    "Can't get TraceId from the Node, won't serialize Span ({})",
                                    span.toDebugString());
            return false;
        }
        span.spanId = spanId;
        span.traceId = path.traceId()->bytes();
        if (depth == 0) {
            if (std::optional<std::string> state =
                    path.getTracestate(correlation.config().current().traceStateWriteMode.get());
                state && !state->empty()) {
                span.traceState = std::move(*state);
            }
        }
        if (parent != nullptr) {
            if (parent->hasSpanId) {
                span.parentSpanId = parent->spanId;
                span.tenantParentSpanId = parent->spanId;
            } else {
                util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                        "Parent node has no SpanId, can't set parentSpanId "
                                        "(current node {})",
                                        toDebugString(correlation));
            }
            span.addAttribute(util::HashableString("span.is_subroutine"), CaptureValue(true));
        } else if (const std::optional<SpanId> parentSpan = topNodeParent(path)) {
            span.parentSpanId = *parentSpan;
            span.tenantParentSpanId = *parentSpan;
        }
        if (const std::uint8_t k = path.multiplicityExponent(); k != 0) {
            const std::int64_t threshold = (std::int64_t{1} << 56) - (std::int64_t{1} << (56 - k));
            span.addAttribute(util::HashableString("sampling.threshold"), CaptureValue(threshold));
        }
        path.applyFixedCaptureReason(correlation);
        if (const std::shared_ptr<const Attribute>& reasons =
                path.getTraceCaptureReasonsAttribute()) {
            span.addAttribute(reasons);
        }
        const ResourceAttributes resource = resourceAttributes();
        for (const auto& [key, attribute] : resource) {
            span.addAttribute(attribute);
        }
    }

    if (span.kind == 0) {
        span.kind = spanKind();
        if (span.kind == 0) {
            util::Log::logFormatted(&correlation.warningLog(), util::Log::LEVEL_WARNING,
                                    "For SpanId {} (SensorId {}) converted SpanKind::Unspecified "
                                    "to SpanKind::Internal",
                                    toHexString(spanId), sensorId);
            span.kind = SPAN_KIND_INTERNAL;
        }
    }
    if (std::optional<std::string> name = spanName()) {
        span.name = std::move(name);
    }
    if (completed) {
        span.endTime = path.startNanos() + std::max<std::int64_t>(exitTime, entryTime);
        for (SpanLink& link : spanLinks()) {
            span.links.push_back(std::move(link));
        }
        for (SpanEvent& event : spanEvents()) {
            // Events keep their time from the path's start; the span carries epoch times.
            event.time += path.startNanos();
            span.events.push_back(std::move(event));
        }
    }
    const SpanAttributes collected = spanAttributes();
    for (const auto& [key, attribute] : collected) {
        span.addAttribute(attribute);
    }
    if (verbose) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                "Synced Span ({}) from {}", span.toDebugString(),
                                toDebugString(correlation));
    }
    return true;
}

} // namespace correlation
