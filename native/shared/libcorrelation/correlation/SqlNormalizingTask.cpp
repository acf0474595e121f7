#include <correlation/SqlNormalizingTask.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>

#include <exception>
#include <memory>
#include <string>

namespace correlation {

void normalizeSqlStatements(Correlation& correlation, std::vector<Node*>& nodes,
                            const SubPath* path)
{
    for (Node* node : nodes) {
        if (node == nullptr || node->unused || node->done) {
            continue;
        }
        const std::shared_ptr<Attachment> attachment = node->getAttachment(attachmenttype::SQL);
        auto* sql = dynamic_cast<SQLAttachment*>(attachment.get());
        if (sql == nullptr) {
            continue;
        }
        try {
            AttachmentLockGuard lock(attachment.get());
            sql->normalizeStatement(correlation, node);
        } catch (const std::exception& e) {
            // The statement stays as it was; the next node follows.
            if (correlation.shallLogWarning()) {
                util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                        "SQLNormalizing failed, {} with {}",
                                        path != nullptr ? path->getDebugString() : std::string(),
                                        e.what());
            }
        }
    }
}

} // namespace correlation
