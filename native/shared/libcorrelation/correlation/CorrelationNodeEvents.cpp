// The attachments of a path's nodes as the API reaches them, and reported errors.

#include <correlation/Correlation.h>

#include <correlation/AttachmentValue.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodePool.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <instrumentation/core/IMethodRegistry.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace correlation {

Attachment* Correlation::getNodeAttachmentForApi(SubPath* path,
                                                 const AttachmentCreationContext& context,
                                                 std::int32_t selector)
{
    return selector == ATTACHMENT_OF_CURRENT_NODE ? path->getCurrentNodeAttachment(*this, context)
                                                  : path->getSpecificNodeAttachment(*this, context);
}

bool Correlation::setCurrentNodeAutosensorField(SubPath* path, const AttachmentValue& value,
                                                std::uint32_t creationValue)
{
    try {
        const AttachmentCreationContext context{0, attachmenttype::AUTOSENSOR, creationValue};
        Attachment* attachment =
            getNodeAttachmentForApi(path, context, ATTACHMENT_OF_CURRENT_NODE);
        if (attachment == nullptr) {
            return false;
        }
        AttachmentLockGuard lock(attachment);
        if (m_debugFlags.logAttachmentCreation.get()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                    "setCurrentNodeAutosensorField: {}, {} to {}",
                                    path->getDebugString(), logging::formatAttachment(attachment),
                                    logging::getCapturedValueString(value));
        }
        attachment->setField(*this, 0, value);
        attachment->setUpdated();
        return true;
    } catch (...) {
        return false;
    }
}

std::string Correlation::getMethodNameString(std::uint64_t methodId) const
{
    instrumentation::core::IMethodRegistry* registry = methodCache();
    if (registry == nullptr) {
        return fmt::format("{:#018x},<no methodregistry>", methodId);
    }
    const instrumentation::core::MethodDescriptorPtr method = registry->getMethod(methodId);
    if (method == nullptr) {
        return fmt::format("{:#018x},<null>", methodId);
    }
    if (method->getClassName().empty()) {
        return fmt::format("{:#018x},{}", methodId, method->getMethodName().text());
    }
    return fmt::format("{:#018x},{}.{}", methodId, method->getClassName().text(),
                       method->getMethodName().text());
}

bool Correlation::exceptionEvent(HTrelline handle, std::int32_t serialNo, std::uint64_t methodId,
                                 std::int64_t timestamp, std::shared_ptr<Attachment> attachment)
{
    if (const auto [stop, result] = checkHandle(handle); stop) {
        return result;
    }
    PathAccessGuard guard;
    SubPath* path = m_accessor->accessPath(*this, handle, guard, "exceptionEvent");
    if (path == nullptr) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "exceptionEvent: {} access not valid",
                                    logging::getPathHandleString(handle));
        }
        return false;
    }
    if (path->isIgnored()) {
        return true;
    }
    if (isSpanProtocol()) {
        if (shallLogWarning()) {
            util::Log::logFormatted(&m_log, util::Log::LEVEL_WARNING,
                                    "exceptionEvent: {}, currently not supported with span "
                                    "protocol",
                                    path->getDebugString());
        }
        return true;
    }
    Node::UniquePtr node = path->allocateNode(*m_nodePool, *this);
    if (!node) {
        path->dropNextNodeData();
        return false;
    }
    touchPath(path);
    Node* parent = path->currentNode();
    const std::int64_t time = getTimestampOrNow(timestamp);
    const std::int64_t offset = std::max<std::int64_t>(0, time - path->osStartNanos());
    path->setLastNodeTime(std::max<std::int64_t>(offset, 1));
    node->type = Node::Exception;
    node->depth = static_cast<std::uint16_t>(path->getExceptionNodeDepth());
    node->serialNo = static_cast<std::uint32_t>(serialNo);
    node->methodId = methodId;
    node->entryTime = offset;
    node->exitTime32 = -1;
    node->exitTime = -1;
    if (attachment) {
        node->addAttachment(*this, path, std::move(attachment), false);
    }
    if (!m_config.current().methodNodeAggregation.get()) {
        node->setContentChanged(true);
    }
    node->setFinished(true);
    if (m_debugFlags.logPath.get()) {
        util::Log::logFormatted(&m_log, util::Log::LEVEL_DEBUG,
                                "exceptionEvent: {}, depth({}) serialNo({}) method({}) {}",
                                path->getDebugString(), node->depth, serialNo,
                                getMethodNameString(methodId),
                                logging::getTimestampString(time));
    }
    path->addNonMethodNode(*this, std::move(node), parent);
    return true;
}

} // namespace correlation
