// The response tagging headers a method node carries for its response: kept by the node's
// response-tagging attachment, which sends them with the finished node.

#include <correlation/node/Node.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/NodeListAttachments.h>
#include <correlation/linking/ResponseTaggingHeaders.h>

#include <utility>

namespace correlation {

bool Node::setResponseTaggingHeaders(Correlation& correlation,
                                     std::unique_ptr<ResponseTaggingHeaders>& headers)
{
    if (!headers || type != Method || isExited()) {
        return false;
    }
    const std::shared_ptr<Attachment> attachment =
        ensureAttachment(correlation, attachmenttype::RESPONSE_TAGGING);
    auto* responseTagging = dynamic_cast<ResponseTaggingAttachment*>(attachment.get());
    if (responseTagging == nullptr) {
        return false;
    }
    {
        AttachmentLockGuard lock(responseTagging);
        responseTagging->addHeaders(std::shared_ptr<const ResponseTaggingHeaders>(std::move(headers)));
        responseTagging->setChanged(true);
    }
    setContentChanged(true);
    return true;
}

} // namespace correlation
