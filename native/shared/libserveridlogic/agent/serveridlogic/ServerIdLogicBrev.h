#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace agent::serveridlogic {

/// The virtual-server table: 2^e slots, each owned by the server that wins a rendezvous
/// (MurmurHash3 x64 128 of slot and server id) among the list; a hash picks a slot. The
/// mapping depends only on the list, the size and the hashed bytes.
class ServerIdLogicBrev {
public:
    using TraceIdBytes = std::array<std::uint8_t, 16>;

    /// size is a power of two.
    explicit ServerIdLogicBrev(std::size_t size);

    /// Rebuilds the slots for a new list; the same list leaves them untouched. An empty list
    /// throws util::IllegalArgumentException.
    void setServerIds(const std::vector<std::int32_t>& serverIds);

    std::int32_t lookup(std::uint64_t hash) const;
    std::int32_t lookupTraceId(const TraceIdBytes& traceId) const;
    /// A negative seed; others throw util::IllegalArgumentException.
    std::int32_t lookupSeed(std::int32_t seed) const;
    /// The hash a negative seed is looked up by (h1 of 0xFF x 8 and the seed, big-endian).
    static std::uint64_t hashSeed(std::int32_t seed);

    std::size_t size() const noexcept { return m_size; }
    std::size_t entryWidth() const noexcept { return m_width; }
    const std::vector<std::uint8_t>& entries() const noexcept { return m_entries; }
    const std::vector<std::int32_t>& serverIds() const noexcept { return m_serverIds; }

private:
    std::size_t m_size;
    std::size_t m_width = 1;
    std::vector<std::int32_t> m_serverIds;
    std::vector<std::uint8_t> m_entries;
};

} // namespace agent::serveridlogic
