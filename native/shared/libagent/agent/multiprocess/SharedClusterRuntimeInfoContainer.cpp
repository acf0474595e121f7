/*
 * Keeps a process group's server ids, exponent and cluster id in one shared record. setInfo fills
 * the slot that SlotSequence::write hands it; getInfo and copyServerIds both go through copy,
 * which takes ids, count and exponent in one SlotSequence::read. The cluster id is read outside
 * the slots, so it may stem from another write than ids fetched just before.
 */
#include <agent/multiprocess/SharedClusterRuntimeInfoContainer.h>

#include <agent/multiprocess/SharedMemoryManager.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace agent::multiprocess {

namespace {

// Called after the slot read has returned. Only a negative count is refused; one above 256 is
// clamped by the callers.
void refuseDamaged(std::int32_t count)
{
    if (count < 0) {
        throw std::out_of_range("SharedClusterRuntimeInfoContainer: count is negative");
    }
}

} // namespace

SharedClusterRuntimeInfoContainer::SharedClusterRuntimeInfoContainer(
    SharedMemoryManager& memory, RecordSectionHook insideSection)
    : m_record(memory.findOrConstruct<S>(OBJECT_NAME)), m_insideSection(insideSection)
{
}

IClusterRuntimeInfoContainer::SetInfoResult
SharedClusterRuntimeInfoContainer::setInfo(const std::vector<std::int32_t>& serverIds,
                                           id::ClusterId clusterId,
                                           std::int32_t virtualServerArraySizeExponent)
{
    // 300 ids give a count of 256 and Truncated; exactly 256 give Stored.
    const std::size_t count = std::min(serverIds.size(), MAX_SERVER_IDS);
    const bool written = m_record->slots.write([&](unsigned slot) {
        S::Slot& info = m_record->info[slot];
        for (std::size_t i = 0; i < count; ++i) {
            info.serverIds[i].store(serverIds[i], std::memory_order_release);
        }
        if (m_insideSection != nullptr) [[unlikely]] {
            m_insideSection(RecordSection::Write);
        }
        // Entries past the count keep what an earlier write left in this slot, so readers must
        // stop at the count.
        info.count.store(static_cast<std::int32_t>(count), std::memory_order_release);
        info.exponent.store(virtualServerArraySizeExponent, std::memory_order_release);
        // Set inside the write, so that a refused write leaves the cluster id alone too.
        m_record->clusterId.exchange(clusterId.get());
    });
    if (!written) {
        throw std::runtime_error(
            "SharedClusterRuntimeInfoContainer: another writer holds the record");
    }
    return serverIds.size() > MAX_SERVER_IDS ? SetInfoResult::Truncated : SetInfoResult::Stored;
}

std::pair<std::int32_t, std::int32_t>
SharedClusterRuntimeInfoContainer::copy(std::int32_t* out, std::size_t capacity) const
{
    return m_record->slots.read([&](unsigned slot) {
        const S::Slot& info = m_record->info[slot];
        // Loaded once, so the bound of the loop and the returned count agree even if a writer
        // interferes.
        const std::int32_t count = info.count.load(std::memory_order_acquire);
        if (m_insideSection != nullptr) [[unlikely]] {
            m_insideSection(RecordSection::Read);
        }
        // A damaged count is answered as it is once the read is known to be whole.
        const std::size_t copied =
            count < 0 ? 0 : std::min({static_cast<std::size_t>(count), MAX_SERVER_IDS, capacity});
        for (std::size_t i = 0; i < copied; ++i) {
            out[i] = info.serverIds[i].load(std::memory_order_acquire);
        }
        return std::pair{count, info.exponent.load(std::memory_order_acquire)};
    });
}

IClusterRuntimeInfoContainer::Info SharedClusterRuntimeInfoContainer::getInfo() const
{
    // Left uninitialized: copy fills just the leading entries, and only those go into the result.
    std::array<std::int32_t, MAX_SERVER_IDS> ids;
    const auto [count, exponent] = copy(ids.data(), ids.size());
    refuseDamaged(count);
    Info info;
    info.serverIds.assign(ids.begin(),
                          ids.begin() + std::min(static_cast<std::size_t>(count), MAX_SERVER_IDS));
    info.virtualServerArraySizeExponent = exponent;
    return info;
}

// Returns the stored count, not the number copied: with 10 ids stored and a capacity of 4, out
// gets 4 ids and the result is 10.
std::size_t SharedClusterRuntimeInfoContainer::copyServerIds(std::int32_t* out,
                                                             std::size_t capacity) const
{
    const std::int32_t count = copy(out, capacity).first;
    refuseDamaged(count);
    return std::min(static_cast<std::size_t>(count), MAX_SERVER_IDS);
}

id::ClusterId SharedClusterRuntimeInfoContainer::getClusterId() const
{
    return id::ClusterId{m_record->clusterId.load()};
}

} // namespace agent::multiprocess
