// The autosensor records a main path keeps for its local links: samples of work handed over
// through a link go to the record of (link, thread, sample type) and are sent with the main
// path's metadata once the link's creating node has an index.

#include <correlation/subpath/MainPathInfo.h>

#include <correlation/AutoSensorContext.h>
#include <correlation/Correlation.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/subpath/LocalLinkAutoSensorAttachment.h>
#include <correlation/subpath/SubPath.h>

#include <protostream/subpath/SubPathProtocol.proto.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

namespace correlation {

using protostream::protocols::messages::NodeAutosensorRecordEncoder;
using protostream::protocols::messages::SubPathMetaDataMessageEncoder;
using util::detail::SpinWordGuard;

bool SubPath::setAutoSensorAttachmentField(std::uint16_t linkId, std::uint16_t generation,
                                           const AutoSensorContext& context)
{
    UTIL_ASSERT_TEXT(isMainPath(), "isMainPath()");
    return subPathV2AddOn.main()->setAutoSensorAttachmentField(linkId, generation, context);
}

bool MainPathInfo::setAutoSensorAttachmentField(std::uint16_t linkId, std::uint16_t generation,
                                                const AutoSensorContext& context)
{
    SpinWordGuard lock(linkLock);
    LocalLinkInfo* info = findLinkInfo(linkId, generation);
    if (info == nullptr) {
        return false;
    }
    // A record with autosensor data is never recycled: its samples still point at the link.
    info->hasAutosensorData = true;
    const std::uint64_t key =
        LocalLinkAutoSensorAttachment::makeKey(linkId, context.threadId, context.sampleType);
    if (autosensorMap != nullptr) {
        if (const auto found = autosensorMap->find(key); found != autosensorMap->end()) {
            AutosensorAttachment& attachment = found->second->attachment;
            AttachmentLockGuard attachmentLock(&attachment);
            attachment.setAsyncField(context.value);
            attachment.setChanged(true);
            newAutosensorData.store(true, std::memory_order_release);
            return true;
        }
    }
    try {
        if (autosensorMap == nullptr) {
            autosensorMap = std::make_unique<AutosensorMap>();
        }
        auto record = std::make_shared<LocalLinkAutoSensorAttachment>(linkId, context);
        {
            AttachmentLockGuard attachmentLock(&record->attachment);
            record->attachment.setAsyncField(context.value);
            record->attachment.setChanged(true);
        }
        autosensorMap->emplace(key, std::move(record));
    } catch (...) {
        return false;
    }
    newAutosensorData.store(true, std::memory_order_release);
    return true;
}

void MainPathInfo::toProtobufOutputStreamNodeAutosensorRecords(
    Correlation& correlation, SubPathMetaDataMessageEncoder& encoder)
{
    {
        SpinWordGuard lock(linkLock);
        if (autosensorMap == nullptr || autosensorMap->empty()) {
            newAutosensorData.store(false, std::memory_order_release);
            return;
        }
        if (collectedAutosensorRecords == nullptr) {
            collectedAutosensorRecords = std::make_unique<AutosensorRecords>();
        }
        collectedAutosensorRecords->reserve(autosensorMap->size());
        for (const auto& [key, record] : *autosensorMap) {
            // The changed flag is set under this lock and cleared only by this thread.
            if (!record->attachment.isChanged()) {
                continue;
            }
            const std::size_t idx = static_cast<std::size_t>(record->localLinkId) - 1u;
            UTIL_ASSERT_TEXT(idx < linkInfoVector.size(), "idx<linkInfoVector.size()");
            const LocalLinkInfo& info = linkInfoVector[idx];
            if (info.hasDroppedPaths || info.parentNodeIndex < 0) {
                continue; // tried again in a later cycle (or, with dropped paths, never sent)
            }
            record->parentNodeIndex = info.parentNodeIndex;
            record->creatorLocalPathId = info.creatorLocalPathId;
            collectedAutosensorRecords->push_back(record);
        }
        newAutosensorData.store(false, std::memory_order_release);
    }
    // The scratch list is freed however the writing ends.
    struct FreeScratch {
        std::unique_ptr<AutosensorRecords>& list;
        ~FreeScratch() { list.reset(); }
    } freeScratch{collectedAutosensorRecords};

    const bool debug = correlation.debugFlags().logNodeAutosensorRecord.get();
    for (const std::shared_ptr<LocalLinkAutoSensorAttachment>& record :
         *collectedAutosensorRecords) {
        if (debug) {
            util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_DEBUG,
                                    "Serializing NodeAutosensorRecord localPId({0}) nodeIdx({1}) "
                                    "sampleType({2}) threadId({3}) {4}",
                                    record->creatorLocalPathId, record->parentNodeIndex,
                                    record->sampleType, record->threadId,
                                    mainPath->getDebugString());
        }
        // Written back to front: the wire shows the fields in the reverse of these calls.
        NodeAutosensorRecordEncoder out = encoder.startNodeAutosensorRecord();
        out.writeSampleType(record->sampleType);
        {
            auto nodeIndex = out.startNodeIndex();
            nodeIndex.writeNodeIndex(record->parentNodeIndex);
            nodeIndex.writePathId(record->creatorLocalPathId);
        }
        {
            auto threadInfo = out.startThreadInfo();
            if (record->threadId != 0) {
                threadInfo.writeThreadId(record->threadId);
            }
            if (record->threadName) {
                threadInfo.writeThreadName(*record->threadName);
            }
        }
        AttachmentLockGuard attachmentLock(&record->attachment);
        record->attachment.writeLocalLinkSamples(correlation, out);
        record->attachment.setChanged(false);
    }
}

} // namespace correlation
