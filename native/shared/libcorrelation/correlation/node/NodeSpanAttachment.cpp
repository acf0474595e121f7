// The node's span attachment: the one store of the span events and span links that sensors
// report for the node's span (the node keeps only its own links, sent as "span.links").

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/SpanAttachment.h>

#include <util/detail/SpinLockWord.h>

#include <utility>

namespace correlation {

std::shared_ptr<SpanAttachment> Node::ensureSpanAttachment(Correlation& correlation)
{
    return std::dynamic_pointer_cast<SpanAttachment>(
        ensureAttachment(correlation, attachmenttype::SPAN));
}

bool Node::appendSpanEvent(Correlation& correlation, const SpanEvent& event)
{
    const std::shared_ptr<SpanAttachment> span = ensureSpanAttachment(correlation);
    if (!span) {
        return false;
    }
    SpanEvent copy = event;
    AttachmentLockGuard lock(span.get());
    return span->addEvent(std::move(copy));
}

bool Node::appendSpanLink(Correlation& correlation, const SpanLink& link)
{
    const std::shared_ptr<SpanAttachment> span = ensureSpanAttachment(correlation);
    if (!span) {
        return false;
    }
    SpanLink copy = link;
    AttachmentLockGuard lock(span.get());
    return span->addLink(std::move(copy));
}

std::vector<SpanLink> Node::spanLinks() const
{
    std::vector<SpanLink> links;
    {
        util::detail::SpinWordGuard lock(m_lock);
        links = m_spanLinks;
    }
    const std::shared_ptr<SpanAttachment> span =
        std::dynamic_pointer_cast<SpanAttachment>(getAttachment(attachmenttype::SPAN));
    if (span) {
        AttachmentLockGuard lock(span.get());
        links.insert(links.end(), span->links().begin(), span->links().end());
    }
    return links;
}

std::vector<SpanEvent> Node::spanEvents() const
{
    const std::shared_ptr<SpanAttachment> span =
        std::dynamic_pointer_cast<SpanAttachment>(getAttachment(attachmenttype::SPAN));
    if (!span) {
        return {};
    }
    AttachmentLockGuard lock(span.get());
    return span->events();
}

} // namespace correlation
