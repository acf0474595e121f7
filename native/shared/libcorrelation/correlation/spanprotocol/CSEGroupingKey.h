#pragma once

#include <correlation/linking/TraceId.h>
#include <correlation/subpath/HashCombine.h>

#include <basics/hash/MurmurHash.h>
#include <util/Preconditions.h>

#include <cstddef>
#include <cstdint>

namespace correlation::span {

/// The envelope a span goes into: all spans of one trace and path info share it.
class CSEGroupingKey {
public:
    /// The TraceId must be valid (some byte not zero).
    CSEGroupingKey(const TraceId& traceId, std::int32_t pathInfo)
        : m_traceId(traceId), m_pathInfo(pathInfo)
    {
        UTIL_ASSERT_TEXT(traceId.isValid(), "traceId.isValid()");
    }

    const TraceId& traceId() const noexcept { return m_traceId; }
    std::int32_t pathInfo() const noexcept { return m_pathInfo; }

    friend bool operator==(const CSEGroupingKey&, const CSEGroupingKey&) = default;

private:
    TraceId m_traceId;
    std::int32_t m_pathInfo;
};

struct CSEGroupingKeyHash {
    std::size_t operator()(const CSEGroupingKey& key) const noexcept
    {
        const TraceId::Bytes& bytes = key.traceId().bytes();
        return static_cast<std::size_t>(
            hash::combine(basics::hash::murmurHash64A(bytes.data(), bytes.size(), 0xe17a1465u),
                          static_cast<std::uint32_t>(key.pathInfo())));
    }
};

} // namespace correlation::span
