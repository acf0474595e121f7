#pragma once

#include <correlation/subpath/LocalPathInfo.h>
#include <correlation/subpath/MainPathInfo.h>

#include <atomic>
#include <cstdint>
#include <variant>

namespace correlation {

class Node;
class SubPath;

/// The part of a sub-path that makes it a main path (work handed to other threads reports
/// back to it) or a local path (it continues such work). A path's role is decided once: the
/// storage holds a MainPathInfo or a LocalPathInfo, never both. While switched off, the path
/// counts as a normal path whatever it holds.
class SubPathV2Addon {
public:
    SubPathV2Addon() = default;
    SubPathV2Addon(const SubPathV2Addon&) = delete;
    SubPathV2Addon& operator=(const SubPathV2Addon&) = delete;

    /// Makes the path a main path (asserts it is no local path); nothing when it is one.
    void ensureMainPath(SubPath* path);
    /// ensureMainPath for a path its starting thread still holds alone (before its handle is
    /// out): no other thread can race on the role, so no lock.
    void ensureMainPathUnpublished(SubPath* path);
    /// Makes a normal path a local path; the caller fills the returned record before it
    /// publishes the path.
    LocalPathInfo& makeLocalPath();
    /// Back to a normal path: the main or local data are released (the pool's reset).
    void reset() noexcept;
    /// In a forked child: frees the role choice's word and the main path's bookkeeping words
    /// that a thread of the parent may have held; the role and its data stay.
    void resetLocksAfterFork() noexcept;

    MainPathInfo* main() const noexcept { return m_main.load(std::memory_order_acquire); }
    LocalPathInfo* local() const noexcept { return m_local.load(std::memory_order_acquire); }

    bool isSwitchedOff() const noexcept { return m_switchedOff.load(std::memory_order_acquire); }
    void switchOff() noexcept { m_switchedOff.store(true, std::memory_order_release); }

    bool isNormal() const noexcept
    {
        return isSwitchedOff() || (main() == nullptr && local() == nullptr);
    }
    bool isLocal() const noexcept
    {
        return !isSwitchedOff() && main() == nullptr && local() != nullptr;
    }
    bool isMain() const noexcept
    {
        return !isSwitchedOff() && local() == nullptr && main() != nullptr;
    }

    /// Of a local path (assert "local").
    bool isSync() const;
    std::int32_t getParentNodeIndex() const;
    /// Of a main path (assert "main").
    bool hasProcessingLocalPaths() const;

    /// The next outgoing link id of a local path: drawn from the counter of the main path at
    /// the top of its chain, so link ids are unique across a main path and its local paths.
    std::int32_t getNextLinkId();
    /// The main path resolves this local path's parent node index from the link record;
    /// whether it is resolved.
    bool resolveParentNodeIdx(bool reuse);
    /// The link record of this (dropped) local path notes the drop.
    void markLinkInfoHasDroppedPaths(bool reuse);

    /// A node of a main or local path got its index in the message: the link records it
    /// created learn it (a stale generation is skipped).
    static void registerIndexNo(SubPath* path, Node* node, std::int32_t indexNo);
    /// A node was written for the last time: its link records note the coarse-clock time.
    static void notifyParentNodeWasFinallySent(SubPath* path, const Node* node);

private:
    /// The main path's bookkeeping of a main or local path.
    static MainPathInfo* tableOf(SubPath* path);
    /// Asserts the three conditions of the main-path side operations of a local path.
    MainPathInfo& mainInfoOfLocal() const;

    std::variant<std::monostate, MainPathInfo, LocalPathInfo> m_storage;
    std::atomic<LocalPathInfo*> m_local{nullptr};
    std::atomic<MainPathInfo*> m_main{nullptr};
    std::atomic<bool> m_switchedOff{false};
    /// Guards the one-time choice of the role.
    std::int32_t m_initLock = 0;
};

} // namespace correlation
