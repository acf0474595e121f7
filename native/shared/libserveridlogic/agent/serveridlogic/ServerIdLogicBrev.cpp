/*
 * Spreads a table of slots over a list of servers and finds the server for a hash, a trace id or a
 * negative seed. Building lets each server compete for each slot by hash, so a changed list moves
 * only the slots whose winner changes. The entries hold positions in the list, not ids, so the
 * list, the entry width and the entries must be replaced together. Trace ids and seeds are hashed
 * to h1 first and then take the same path as a plain hash.
 */
#include <agent/serveridlogic/ServerIdLogicBrev.h>

#include <basics/hash/MurmurHash.h>
#include <util/IllegalArgumentException.h>

namespace agent::serveridlogic {

namespace {

void writeBigEndian64(std::uint8_t* out, std::uint64_t value) noexcept
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// The largest position stored is servers - 1, so 256 servers still fit one byte (255) and 257 need
// two.
std::size_t entryWidthFor(std::size_t servers) noexcept
{
    return servers <= (1u << 8) ? 1 : servers <= (1u << 16) ? 2 : servers <= (1u << 24) ? 3 : 4;
}

} // namespace

ServerIdLogicBrev::ServerIdLogicBrev(std::size_t size) : m_size(size) {}

void ServerIdLogicBrev::setServerIds(const std::vector<std::int32_t>& serverIds)
{
    if (serverIds.empty()) {
        UTIL_THROW(util::IllegalArgumentException("ServerIdLogicBrev: can't have 0 serverIds"));
    }
    if (serverIds == m_serverIds && !m_entries.empty()) {
        return;
    }
    m_serverIds = serverIds;
    m_width = entryWidthFor(serverIds.size());
    m_entries.assign(m_size * m_width, 0);
    std::uint8_t bytes[16];
    for (std::size_t slot = 0; slot < m_size; ++slot) {
        writeBigEndian64(bytes, slot);
        std::size_t winner = 0;
        basics::hash::Hash128 best{};
        for (std::size_t k = 0; k < serverIds.size(); ++k) {
            writeBigEndian64(bytes + 8,
                             static_cast<std::uint64_t>(static_cast<std::int64_t>(serverIds[k])));
            const basics::hash::Hash128 hash = basics::hash::murmurHash3x64_128(bytes, 16, 0);
            // The first server wins outright because best starts as zeros, not as a real hash; h1
            // counts only when h2 ties.
            if (k == 0 || hash.h2 > best.h2 || (hash.h2 == best.h2 && hash.h1 > best.h1)) {
                best = hash;
                winner = k;
            }
        }
        std::uint8_t* entry = &m_entries[slot * m_width];
        for (std::size_t b = 0; b < m_width; ++b) {
            // Low byte first, as lookup reads it back: position 299 (0x012B) becomes 0x2B, 0x01.
            entry[b] = static_cast<std::uint8_t>(winner >> (8 * b));
        }
    }
}

std::int32_t ServerIdLogicBrev::lookup(std::uint64_t hash) const
{
    if (m_entries.empty()) {
        return 0;
    }
    // The mask equals a modulo only for a power of two: with 16 slots, hash 0x2B gives slot 11.
    const std::uint8_t* entry = &m_entries[(hash & (m_size - 1)) * m_width];
    std::size_t position = 0;
    for (std::size_t b = 0; b < m_width; ++b) {
        position |= static_cast<std::size_t>(entry[b]) << (8 * b);
    }
    return position < m_serverIds.size() ? m_serverIds[position] : 0;
}

std::int32_t ServerIdLogicBrev::lookupTraceId(const TraceIdBytes& traceId) const
{
    return lookup(basics::hash::murmurHash3x64_128(traceId.data(), traceId.size(), 0).h1);
}

std::uint64_t ServerIdLogicBrev::hashSeed(std::int32_t seed)
{
    if (seed >= 0) {
        UTIL_THROW(
            util::IllegalArgumentException("ServerIdLogicBrev: serverIdSeed has to be negative"));
    }
    std::uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = 0xFF;
    }
    // Widening through int64_t keeps the sign: -5 becomes seven 0xFF bytes and 0xFB.
    writeBigEndian64(bytes + 8, static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
    return basics::hash::murmurHash3x64_128(bytes, 16, 0).h1;
}

std::int32_t ServerIdLogicBrev::lookupSeed(std::int32_t seed) const
{
    return lookup(hashSeed(seed));
}

} // namespace agent::serveridlogic
