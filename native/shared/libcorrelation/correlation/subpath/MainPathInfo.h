#pragma once

#include <correlation/Handles.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/LocalLinkIds.h>
#include <correlation/spanprotocol/SpanId.h>
#include <correlation/subpath/LocalLinkInfo.h>
#include <correlation/subpath/SubPathUniquePtr.h>

#include <util/detail/SpinLockWord.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace protostream::protocols::messages {
class SubPathMetaDataMessageEncoder;
} // namespace protostream::protocols::messages

namespace correlation {

struct AutoSensorContext;
class Correlation;
class LocalLinkAutoSensorAttachment;
class Node;
class SubPath;
struct LocalPathInfo;

/// The bookkeeping of a main path: the local links its nodes (and those of its local paths)
/// created, the local paths registered with it and those that ended, limits and counters.
///
/// Two spin words: the local-path lock guards the registered paths, free local ids, the
/// counters and the finished list; the link lock guards the link records, free link ids, link
/// counters and the autosensor map. Where both are held, the local-path lock is taken first.
class MainPathInfo {
public:
    /// Local index 32767 marks a dropped local path; registered indexes are 1..32766.
    static constexpr std::uint32_t MAX_PROCESSING_LOCAL_PATHS = 32767;
    /// A local path starting this long after its parent node was sent is logged.
    static constexpr std::int64_t DELAYED_START_NANOS = 25'000'000'000LL;

    using AutosensorMap =
        std::unordered_map<std::uint64_t, std::shared_ptr<LocalLinkAutoSensorAttachment>>;
    using AutosensorRecords = std::vector<std::shared_ptr<LocalLinkAutoSensorAttachment>>;

    /// The creating node's span id, as a local path of the link reports its parent.
    struct LinkNodeContext {
        SpanId spanId{};
        bool present = false;
    };

    explicit MainPathInfo(SubPath* mainPath) noexcept;
    ~MainPathInfo();
    MainPathInfo(const MainPathInfo&) = delete;
    MainPathInfo& operator=(const MainPathInfo&) = delete;

    /// A new link record for a local link the node creates (a recycled one when free).
    LocalLinkCreationResult addLinkInfo(Correlation& correlation, Node* node,
                                        std::int32_t creatorLocalPathId,
                                        const LocalLinkBehaviour& behaviour,
                                        std::chrono::nanoseconds creationTime);
    /// Registers a started local path from the link: (its handle, its localPathId); (0, -1)
    /// when refused (the path goes back to the pool); a dropped-local-path handle and -1 for a
    /// span-sensor path of an aggregatable link.
    std::pair<HTrelline, std::int32_t> registerLocalPath(Correlation& correlation, HLink link,
                                                         SubPathUniquePtr localPath);
    /// Moves an ended local path from its slot to the finished list; false when the handle's
    /// slot is out of range or empty.
    bool deregisterLocalPath(SubPath* localPath, HTrelline handle);
    /// Puts a local path (back) on the finished list.
    void addFinishedLocalPath(SubPath* localPath);
    /// Releases every registered and every finished local path to the pool.
    void releaseLocalPaths(Correlation& correlation);
    /// The registered local path of the handle (only when its own handle is the same) and the
    /// number of slots.
    std::pair<SubPath*, std::uint32_t> getLocalPath(HTrelline handle) const;
    /// Appends the registered local paths, in slot order.
    void collectRegisteredLocalPaths(std::vector<SubPath*>& out) const;
    /// Takes the whole finished list (appended in list order); the list is empty afterwards.
    void takeFinishedLocalPaths(std::vector<SubPath*>& out);

    std::optional<LinkNodeContext> getLinkNodeContext(std::uint16_t linkId,
                                                      std::uint16_t generation) const;
    /// The creating node (null once released) and its kept resource attributes.
    std::optional<std::pair<const Node*, std::shared_ptr<ResourceAttributes>>>
    getLinkNodeAndAttributes(std::uint16_t linkId, std::uint16_t generation) const;
    /// The node releases its resources: the records of its links that still point at it keep
    /// the attributes instead.
    void setAttributesPtrInLocalLinkInfo(LocalLinkIdOptionalResults&& ids,
                                         const std::shared_ptr<ResourceAttributes>& attributes,
                                         const Node* node);

    /// The link record's parent node index for a local path of it; true when resolved.
    bool resolveParentNodeIndex(LocalPathInfo& local, bool reuse);
    /// The link record of a dropped local path notes the drop.
    void markDroppedPaths(LocalPathInfo& local, bool reuse);
    /// The node got its index in the message: its link records learn it.
    void setParentNodeIndex(const LocalLinkIdOptionalResults& ids, std::int32_t indexNo);
    /// The node was written for the last time.
    void setParentNodeSent(const LocalLinkIdOptionalResults& ids, std::int64_t now);

    /// No link record can start another local path.
    bool allLinksExhausted() const;
    /// Finalizes the main path when no local path is processing and `allowed` (called with
    /// whether every link is used up) agrees. Decided and done under both locks, which a
    /// registration holds too: a local path registers before (and keeps the path open) or is
    /// refused. True when the path is finalized now.
    template <typename Allowed>
    bool finalizeMainPathIf(Allowed&& allowed);
    /// New links, every link used up, or local paths ended since the last test.
    bool hasLocalPathProgress();
    /// Force-ends every registered local path (the main path is force-ended).
    void forceEndLocalPaths(Correlation& correlation);

    bool hasProcessingLocalPaths() const noexcept { return processingCount.load() > 0; }
    /// Processing plus finished-list local paths.
    std::uint32_t currentLocalPaths() const noexcept
    {
        return processingCount.load() + finishedListCount.load();
    }
    /// Registered and finished-list local paths that have not ended.
    std::uint32_t unfinishedLocalPaths() const;

    // Autosensor records of local links.
    /// Applies a sample to the record of (link, thread, sample type), made on first use; false
    /// for an unknown link or a stale generation.
    bool setAutoSensorAttachmentField(std::uint16_t linkId, std::uint16_t generation,
                                      const AutoSensorContext& context);
    /// Writes the changed records whose creating node has an index (and whose link dropped no
    /// local path) as node autosensor records of the metadata; the others wait.
    void toProtobufOutputStreamNodeAutosensorRecords(
        Correlation& correlation,
        protostream::protocols::messages::SubPathMetaDataMessageEncoder& encoder);

    /// "MAIN-DATA nextLocalPathId(..) LPaths: ... LLinks: ...".
    std::string getDebugString() const;
    /// "" without link records, else "Cnt=n LLId(id,P:creator,N:index,S|A)...".
    std::string getLocalLinksDebugString() const;

    // The main path and its finalising.
    SubPath* mainPath = nullptr;
    /// INT64_MAX: the configured finalising time-out applies.
    std::int64_t finalizingTimeout = INT64_MAX;
    /// Coarse-clock time: creation, then the last usage of the last deregistered local path.
    std::atomic<std::int64_t> lastEnded{0};

    // Local paths (local-path lock).
    mutable std::int32_t localPathLock = 0;
    /// Slot i holds the local path of local index i+1; null slots are free.
    std::vector<SubPath*> plp;
    /// 1-based local indexes to hand out again.
    std::vector<std::uint16_t> freeLocalPathIds;
    std::atomic<std::uint32_t> processingCount{0};
    std::atomic<std::uint32_t> allCount{0};
    std::atomic<std::uint32_t> droppedCount{0};
    std::atomic<std::int32_t> nextLocalPathId{1};
    std::atomic<std::int32_t> lastSentLocalPathId{0};
    std::atomic<std::uint32_t> finishedCount{0};
    std::uint32_t finishedHighWater = 0;
    /// The finished list: ended local paths, linked through their local-list hooks.
    SubPath* finishedHead = nullptr;
    SubPath* finishedTail = nullptr;
    std::atomic<std::uint32_t> finishedListCount{0};

    // Local links (link lock).
    mutable std::int32_t linkLock = 0;
    /// The link with id n is element n-1.
    std::vector<LocalLinkInfo> linkInfoVector;
    std::atomic<bool> singleLink{true};
    /// 0-based indexes of records to reuse.
    std::vector<std::uint16_t> freeLinkIds;
    std::uint32_t linkCount = 0;
    std::uint32_t reusedCount = 0;
    std::uint32_t progressLinkCount = 0;
    std::unique_ptr<AutosensorMap> autosensorMap;
    std::atomic<bool> newAutosensorData{false};
    /// Set when a local path was refused for the main-path limits: further starts fail fast.
    std::atomic<bool> stop{false};
    /// The link-limit warning is logged once per main path.
    std::atomic<bool> limitWarningPending{true};
    /// The autosensor records collected for writing.
    std::unique_ptr<AutosensorRecords> collectedAutosensorRecords;

private:
    using SpinWordGuard = util::detail::SpinWordGuard;
    /// allLinksExhausted with the link lock held.
    bool allLinksExhaustedLocked() const noexcept;
    /// Marks the main path finalized.
    void setMainPathFinalized() noexcept;
    /// One local path is done with the record; true when the record became free.
    static bool releaseOneUse(LocalLinkInfo& info) noexcept;
    /// The free record gets the next generation and its index is kept for reuse.
    void recycle(std::size_t index);
    /// The record of a (link id, generation) pair, or null for an invalid id or another
    /// generation. Link lock held.
    LocalLinkInfo* findLinkInfo(std::uint16_t linkId, std::uint16_t generation) noexcept;
    const LocalLinkInfo* findLinkInfo(std::uint16_t linkId,
                                      std::uint16_t generation) const noexcept;
    void appendFinished(SubPath* localPath) noexcept;
};

template <typename Allowed>
bool MainPathInfo::finalizeMainPathIf(Allowed&& allowed)
{
    SpinWordGuard pathLock(localPathLock);
    SpinWordGuard lock(linkLock);
    if (processingCount.load(std::memory_order_relaxed) > 0 ||
        !allowed(allLinksExhaustedLocked())) {
        return false;
    }
    setMainPathFinalized();
    return true;
}

} // namespace correlation
