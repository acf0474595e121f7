/*
 * Chooses server ids from three sources: the container's list of known ids, a virtual-server table
 * derived from it, and a random picker. setClusterInfo and refresh rebuild the table under the
 * exclusive lock, while lookups and copies take the shared one. The id list is read straight from
 * the container, which does its own locking. Without a container, requested ids pass through
 * unchanged and the other queries give 0.
 */
#include <agent/serveridlogic/ServerIdLogic.h>

#include <basics/hash/MurmurHash.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <span>

namespace agent::serveridlogic {

namespace {

// Caps the table at 2^24 (16,777,216) entries, however large the exponent the cluster sends.
constexpr std::int32_t MAX_EXPONENT = 24;
// Has to stay constant: with the same id list, a session text must lead to the same server on each
// call.
constexpr std::uint32_t SESSION_HASH_SEED = 0xE17A1465u;

/// A shared hold of the table's lock for one scope.
class ServerIdSharedHold {
public:
    // Takes the lock by reference, so the lock must outlive the hold. The destructor releases it
    // on each way out of the scope, including a return from the middle of a lookup.
    explicit ServerIdSharedHold(util::Lock& lock) : m_lock(lock) { m_lock.lockRead(); }
    ~ServerIdSharedHold() { m_lock.unlockRead(); }
    ServerIdSharedHold(const ServerIdSharedHold&) = delete;
    ServerIdSharedHold& operator=(const ServerIdSharedHold&) = delete;

private:
    util::Lock& m_lock;
};

enum class Fixup { NONE, NEAREST_ID, SESSION_HASH };

// Prefers the smallest id above the given one and falls back to the largest below it; distance
// isn't compared. With ids 3 and 10, 4 gives 10 and 12 gives 10 as well. The id itself comes back
// only if the list holds no other value.
std::int32_t nearestId(const std::vector<std::int32_t>& ids, std::int32_t id)
{
    std::optional<std::int32_t> above;
    std::optional<std::int32_t> below;
    for (const std::int32_t each : ids) {
        if (each > id && (!above || each < *above)) {
            above = each;
        }
        if (each < id && (!below || each > *below)) {
            below = each;
        }
    }
    return above ? *above : below.value_or(id);
}

} // namespace

ServerIdLogic::ServerIdLogic() = default;

// The container is borrowed and must outlive this object; the picker is owned. No table exists
// until the first setClusterInfo or refresh.
ServerIdLogic::ServerIdLogic(util::RuntimeConfig& runtimeConfig,
                             IClusterRuntimeInfoContainer* container,
                             std::unique_ptr<IRandomPicker> randomPicker)
    : m_enableForTraceId(
          runtimeConfig.registerBoolean("correlation.enableServerIdLogicForTraceId", true)),
      m_enableForServerIdSeed(
          runtimeConfig.registerBoolean("correlation.enableServerIdLogicForServerIdSeed", true)),
      m_enableSessionHashFixup(runtimeConfig.registerBoolean(
          "correlation.enableServerIdLogicRUMSessionHashFixup", true)),
      m_enableRandomizedBizeventServerId(
          runtimeConfig.registerBoolean("cloudevents.enableRandomizedBizeventServerId", true)),
      m_container(container), m_randomPicker(std::move(randomPicker))
{
    if (m_container == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("Illegal argument"));
    }
}

ServerIdLogic::~ServerIdLogic() = default;

ServerIdLogic::SetInfoResult
ServerIdLogic::setClusterInfo(const std::vector<std::int32_t>& serverIds, id::ClusterId clusterId,
                              std::int32_t virtualServerArraySizeExponent)
{
    if (virtualServerArraySizeExponent < 0) {
        UTIL_THROW(util::IllegalArgumentException("virtualServerArraySizeExponent >= 0"));
    }
    if (m_container == nullptr) {
        // Nothing to store into; such a logic knows no servers.
        return SetInfoResult::Stored;
    }
    // Held over both steps, so that two updates can't interleave and leave a table built from the
    // other one's data.
    std::unique_lock lock(m_lock);
    const SetInfoResult result =
        m_container->setInfo(serverIds, clusterId, virtualServerArraySizeExponent);
    rebuildLocked();
    return result;
}

void ServerIdLogic::refresh()
{
    if (m_container == nullptr) {
        return;
    }
    std::unique_lock lock(m_lock);
    rebuildLocked();
}

// The caller must hold m_lock exclusively, since this replaces or rewrites the table that lookups
// read.
void ServerIdLogic::rebuildLocked()
{
    // Either switch alone is enough to need the table; it is dropped only when both are off.
    if (!m_enableForTraceId.get() && !m_enableForServerIdSeed.get()) {
        m_table.reset();
        return;
    }
    IClusterRuntimeInfoContainer::Info info = m_container->getInfo();
    // An exponent of 15 gives 32,768 entries. The cap also keeps the shift within the width of the
    // type.
    const std::size_t size = std::size_t{1}
                             << std::min(info.virtualServerArraySizeExponent, MAX_EXPONENT);
    if (m_table == nullptr || m_table->size() != size) {
        m_table = std::make_unique<ServerIdLogicBrev>(size);
    }
    std::vector<std::int32_t> serverIds = m_container->getServerIds();
    // Without known servers the table is filled from the single id 0, the same answer that
    // getServerIdForTraceId gives when there is no table.
    if (serverIds.empty()) {
        serverIds.push_back(0);
    }
    m_table->setServerIds(serverIds);
}

std::int32_t ServerIdLogic::mapServerId(std::int32_t serverId,
                                        std::optional<std::string_view> sessionText) const
{
    if (m_container == nullptr) {
        return serverId;
    }
    const std::vector<std::int32_t> ids = m_container->getServerIds();
    if (ids.empty()) {
        return serverId;
    }
    // Values from -1 up are ids, lower ones are seeds. A known id is returned as it is.
    if (serverId >= -1) {
        if (std::find(ids.begin(), ids.end(), serverId) != ids.end()) {
            return serverId;
        }
        // Without a session text an unknown id stays unchanged. An empty text, or the hash switch
        // turned off, leads to a neighbouring id; otherwise the text's hash picks one.
        const Fixup fixup = !sessionText ? Fixup::NONE
                            : m_enableSessionHashFixup.get() && !sessionText->empty()
                                ? Fixup::SESSION_HASH
                                : Fixup::NEAREST_ID;
        switch (fixup) {
        case Fixup::NEAREST_ID:
            return nearestId(ids, serverId);
        case Fixup::SESSION_HASH: {
            const std::uint64_t h1 =
                basics::hash::murmurHash3x64_128(sessionText->data(), sessionText->size(),
                                                 SESSION_HASH_SEED)
                    .h1;
            // The position depends on the order and number of ids: a hash of 11 with 4 ids gives
            // index 3. The list isn't empty here, so the modulo is defined.
            return ids[h1 % ids.size()];
        }
        case Fixup::NONE:
            break;
        }
        return serverId;
    }
    if (m_enableForServerIdSeed.get()) {
        // Hashed before the lock is taken; the lookup under it is one array access, so the
        // table (up to 16 MiB) is never copied per path.
        const std::uint64_t hash = ServerIdLogicBrev::hashSeed(serverId);
        ServerIdSharedHold hold(m_lock);
        if (m_table != nullptr) {
            return m_table->lookup(hash);
        }
    }
    // Reached with the seed switch off or no table built yet. Seeds count from -2, which becomes
    // 1; with 3 ids, -4 becomes 3 and picks index 0. Widening to 64 bits first lets even the
    // smallest int32 be negated without overflow.
    const std::uint64_t position =
        static_cast<std::uint64_t>(-static_cast<std::int64_t>(serverId) - 1);
    return ids[position % ids.size()];
}

std::int32_t ServerIdLogic::getServerIdForTraceId(const TraceIdBytes& traceId) const
{
    // The switch is checked here too, because the table may exist for the sake of seeds alone.
    if (m_container == nullptr || !m_enableForTraceId.get()) {
        return 0;
    }
    ServerIdSharedHold hold(m_lock);
    return m_table != nullptr ? m_table->lookupTraceId(traceId) : 0;
}

std::int32_t ServerIdLogic::getRandomServerId() const
{
    if (m_container == nullptr || m_randomPicker == nullptr) {
        return 0;
    }
    // Every path start without a given server id comes here: the ids of a usual cluster fit
    // a buffer on the stack, a larger list is copied.
    std::array<std::int32_t, 64> buffer;
    // The count may exceed the 64 slots, in which case the buffer holds only the start of the list
    // and picking from it would leave out the later servers.
    const std::size_t count = m_container->copyServerIds(buffer.data(), buffer.size());
    if (count == 0) {
        return 0;
    }
    if (count <= buffer.size()) {
        return m_randomPicker->pick(std::span<const std::int32_t>(buffer.data(), count));
    }
    const std::vector<std::int32_t> ids = m_container->getServerIds();
    // Checked for empty again, as the list may have changed since the first read.
    return ids.empty() ? 0 : m_randomPicker->pick(ids);
}

std::unique_ptr<ServerIdLogicBrev> ServerIdLogic::copyTable() const
{
    // Held while copying, so that a rebuild can't change or free the table halfway through.
    ServerIdSharedHold hold(m_lock);
    return m_table != nullptr ? std::make_unique<ServerIdLogicBrev>(*m_table) : nullptr;
}

} // namespace agent::serveridlogic
