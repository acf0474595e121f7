/*
 * Gives a sub-path its role as main or local path and routes the link bookkeeping of both to the
 * main path. The role's record is built inside m_storage first, and then its address is stored
 * with release order in m_main or m_local, so a thread that loads a non-null pointer also sees the
 * finished record. Operations of a local path follow its mainPath pointer to the MainPathInfo that
 * keeps the link records, and the static node methods reach the same table from either role.
 * reset() ends the role, after which a new one can be chosen.
 */
#include <correlation/subpath/SubPathV2Addon.h>

#include <correlation/CoarseClock.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>

#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

namespace correlation {

using util::detail::SpinWordGuard;

LocalPathControlContext& LocalPathInfo::getLocalPathControlContext()
{
    UTIL_ASSERT_TEXT(controlContext != nullptr, "ctx");
    return *controlContext;
}

// Creates the context on first use and returns the same one afterwards. No lock is taken, so two
// threads must not make the first call at the same time.
LocalPathControlContext& LocalPathInfo::ensureLocalPathControlContext()
{
    if (!controlContext) {
        controlContext = std::make_unique<LocalPathControlContext>();
    }
    return *controlContext;
}

void SubPathV2Addon::ensureMainPath(SubPath* path)
{
    UTIL_ASSERT_TEXT(local() == nullptr, "! local");
    // The common case, answered without the lock. The callee repeats this test under the lock, so
    // of two threads that both saw null, the second finds the first one's record and does not
    // replace it.
    if (main() != nullptr) {
        return;
    }
    SpinWordGuard lock(m_initLock);
    ensureMainPathUnpublished(path);
}

void SubPathV2Addon::ensureMainPathUnpublished(SubPath* path)
{
    UTIL_ASSERT_TEXT(local() == nullptr, "! local");
    if (main() != nullptr) {
        return;
    }
    MainPathInfo& info = m_storage.emplace<MainPathInfo>(path);
    m_main.store(&info, std::memory_order_release);
}

// Unlike ensureMainPath(), this may not be repeated: a path that already has either role fails the
// assertion, which is tested under the lock.
LocalPathInfo& SubPathV2Addon::makeLocalPath()
{
    SpinWordGuard lock(m_initLock);
    UTIL_ASSERT_TEXT(local() == nullptr && main() == nullptr, "! local && ! main");
    LocalPathInfo& info = m_storage.emplace<LocalPathInfo>();
    m_local.store(&info, std::memory_order_release);
    return info;
}

void SubPathV2Addon::resetLocksAfterFork() noexcept
{
    // Set to 0 directly instead of being unlocked: only the forking thread exists in the child, so
    // a holder from another thread would never release the word.
    m_initLock = 0;
    if (MainPathInfo* info = main()) {
        info->localPathLock = 0;
        info->linkLock = 0;
    }
}

void SubPathV2Addon::reset() noexcept
{
    // The pointers are cleared before the storage destroys the record they point to. The relaxed
    // stores order nothing for other threads, so no other thread may be using the path now.
    m_main.store(nullptr, std::memory_order_relaxed);
    m_local.store(nullptr, std::memory_order_relaxed);
    m_switchedOff.store(false, std::memory_order_relaxed);
    m_storage.emplace<std::monostate>();
    m_initLock = 0;
}

bool SubPathV2Addon::isSync() const
{
    const LocalPathInfo* info = local();
    UTIL_ASSERT_TEXT(info != nullptr, "local");
    return info->sync;
}

std::int32_t SubPathV2Addon::getParentNodeIndex() const
{
    const LocalPathInfo* info = local();
    UTIL_ASSERT_TEXT(info != nullptr, "local");
    return info->parentNodeIndex;
}

bool SubPathV2Addon::hasProcessingLocalPaths() const
{
    const MainPathInfo* info = main();
    UTIL_ASSERT_TEXT(info != nullptr, "main");
    return info->hasProcessingLocalPaths();
}

// A local path's mainPath may itself be a local path, so the loop climbs until it meets a path
// that is switched off or is not local. For C started by B started by A, with A's counter at 7, C
// gets 7 and the next caller in the chain gets 8.
std::int32_t SubPathV2Addon::getNextLinkId()
{
    const LocalPathInfo* info = local();
    UTIL_ASSERT_TEXT(info != nullptr, "local");
    for (;;) {
        SubPath* path = info->mainPath;
        UTIL_ASSERT_TEXT(path != nullptr, "mainPath!=nullptr");
        const SubPathV2Addon& addon = path->subPathV2AddOn;
        if (addon.isSwitchedOff() || addon.main() != nullptr || addon.local() == nullptr) {
            return static_cast<std::int32_t>(
                path->linkIdCounter().fetch_add(1, std::memory_order_relaxed));
        }
        info = addon.local();
    }
}

// Goes up exactly one step, unlike getNextLinkId(): the path in mainPath must hold a MainPathInfo
// itself.
MainPathInfo& SubPathV2Addon::mainInfoOfLocal() const
{
    const LocalPathInfo* info = local();
    UTIL_ASSERT_TEXT(info != nullptr, "local");
    UTIL_ASSERT_TEXT(info->mainPath != nullptr, "mainPath!=nullptr");
    MainPathInfo* mainAddon = info->mainPath->subPathV2AddOn.main();
    UTIL_ASSERT_TEXT(mainAddon != nullptr, "mainAddon!=nullptr");
    return *mainAddon;
}

bool SubPathV2Addon::resolveParentNodeIdx(bool reuse)
{
    return mainInfoOfLocal().resolveParentNodeIndex(*local(), reuse);
}

void SubPathV2Addon::markLinkInfoHasDroppedPaths(bool reuse)
{
    mainInfoOfLocal().markDroppedPaths(*local(), reuse);
}

// A normal path, and so also a switched-off one, fails the assertion, because it has no table to
// report to.
MainPathInfo* SubPathV2Addon::tableOf(SubPath* path)
{
    UTIL_ASSERT_TEXT(path != nullptr && !path->isNormalPath(), "! path->isNormalPath()");
    MainPathInfo* addon = path->isLocalPath() ? path->mainPathOfLocal()->subPathV2AddOn.main()
                                              : path->subPathV2AddOn.main();
    UTIL_ASSERT_TEXT(addon != nullptr, "addon!=nullptr");
    return addon;
}

void SubPathV2Addon::registerIndexNo(SubPath* path, Node* node, std::int32_t indexNo)
{
    // Looked up before the null test, so a path in the wrong role is caught even when there is no
    // node.
    MainPathInfo* addon = tableOf(path);
    if (node == nullptr) {
        return;
    }
    // Each link learns the index once: the node's entries are marked registered here.
    const LocalLinkIdOptionalResults ids = node->localLinkIds.takeUnregistered();
    if (!ids.empty()) {
        addon->setParentNodeIndex(ids, indexNo);
    }
}

void SubPathV2Addon::notifyParentNodeWasFinallySent(SubPath* path, const Node* node)
{
    MainPathInfo* addon = tableOf(path);
    // Read once, so that the link records of this node get the same time.
    const std::int64_t now = CoarseClock::now();
    if (node == nullptr) {
        return;
    }
    const LocalLinkIdOptionalResults ids = node->localLinkIds.snapshot();
    if (!ids.empty()) {
        addon->setParentNodeSent(ids, now);
    }
}

} // namespace correlation
