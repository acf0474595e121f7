// Where the data staged for the next node meet a node.

#include <correlation/subpath/SubPath.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/Attachment.h>

#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <span>

namespace correlation {

const char* spanKindName(std::int32_t kind) noexcept
{
    switch (kind) {
    case 1:
        return "internal";
    case 2:
        return "server";
    case 3:
        return "client";
    case 4:
        return "producer";
    case 5:
        return "consumer";
    case 6:
        return "link";
    default:
        return nullptr;
    }
}

void SubPath::moveNextNodeDataToSlow(Correlation& correlation, Node& node, bool exit)
{
    if (hasStagedAttachments()) {
        StagedAttachments staged;
        const std::size_t count = takeStagedAttachments(staged);
        // At exit the entry-only kinds are refused: they belong to the node's entry.
        node.addAttachments(correlation, this, std::span(staged.data(), count), exit, false);
    }
    if (exit) {
        // Long paths keep their handle table small: the handles of an exited node's
        // attachments go once more than eight are registered.
        if (m_attachmentTable.usedCount() > 8) {
            node.releaseAttachmentHandles(*this);
        }
        return;
    }
    if (node.type != Node::Method || !flag(m_hasNextNodeData)) {
        return;
    }
    std::optional<util::HashableString> customService;
    std::shared_ptr<ResourceAttributes> resources;
    std::optional<SpanAttributes> spanAttributes;
    std::unique_ptr<std::vector<HostnameItem>> resolvable;
    std::int32_t kind = 0;
    std::optional<std::string> name;
    {
        util::detail::SpinWordGuard lock(m_nextEventLock);
        customService = std::exchange(m_nextCustomService, std::nullopt);
        resources = std::move(m_nextResourceAttributes);
        spanAttributes = std::exchange(m_nextSpanAttributes, std::nullopt);
        resolvable = std::move(m_nextResolvable);
        kind = std::exchange(m_nextSpanKind, 0);
        name = std::exchange(m_nextSpanName, std::nullopt);
        setFlag(m_hasNextNodeData, false);
    }
    if (customService) {
        node.setCustomService(std::move(*customService));
    }
    if (resources && !resources->empty()) {
        node.setResourceAttributes(std::move(*resources));
    }
    if (spanAttributes) {
        node.addSpanAttributes(*spanAttributes);
    }
    if (resolvable) {
        node.setHostnameItems(std::move(*resolvable));
    }
    const bool verbose =
        correlation.debugFlags().logPath.get() || correlation.isVerboseSpanLogging();
    if (kind != 0) {
        if (verbose) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Set SpanKind to {} for {}", kind,
                                    node.toDebugString(correlation));
        }
        if (correlation.isSpanProtocol()) {
            node.setSpanKind(kind);
        } else if (correlation.config().current().spanAttributes) {
            if (const char* text = spanKindName(kind)) {
                SpanAttributes attribute;
                attribute.add(util::HashableString("span.kind"),
                              CaptureValue(util::HashableString(text)));
                node.addSpanAttributes(attribute);
            }
        }
    }
    if (name) {
        if (verbose) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Set SpanName to '{}' for {}", logging::getEscapedText(*name),
                                    node.toDebugString(correlation));
        }
        if (correlation.isSpanProtocol()) {
            node.setSpanName(std::move(*name));
        } else if (correlation.config().current().spanAttributes) {
            SpanAttributes attribute;
            attribute.add(util::HashableString("span.name"),
                          CaptureValue(util::HashableString(*name)));
            node.addSpanAttributes(attribute);
        }
    }
}

void SubPath::dropNextNodeData() noexcept
{
    try {
        cleanupNextEventData();
    } catch (...) {
        // Dropping frees memory only.
    }
}

} // namespace correlation
