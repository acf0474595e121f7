#pragma once

#include <correlation/linking/TraceId.h>
#include <correlation/spanprotocol/SpanId.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace correlation {

class Link;

/// What a path that is not recorded keeps so that it still passes its trace on: the trace id,
/// a span id, the link it came from and the tagging mode. Shared between the context table and
/// the callers that looked it up; every field may be read without the table's lock.
class SubPathContext {
public:
    /// The trace id is the parent link's, or a random one when the link has none.
    SubPathContext(std::shared_ptr<Link> parentLink, std::int32_t initialLastLinkId,
                   std::int32_t taggingMode, std::int64_t now);

    SubPathContext(const SubPathContext&) = delete;
    SubPathContext& operator=(const SubPathContext&) = delete;

    const std::shared_ptr<Link>& parentLink() const noexcept { return m_parentLink; }
    /// Always present.
    const OptionalTraceId& traceId() const noexcept { return m_traceId; }
    const SpanId& spanId() const noexcept { return m_spanId; }
    /// 0 ZQ_ONLY, 1 ZQ_AND_TC, 2 TC_ONLY.
    std::int32_t taggingMode() const noexcept { return m_taggingMode; }

    std::int64_t lastAccess() const noexcept
    {
        return m_lastAccess.load(std::memory_order_relaxed);
    }
    void touch(std::int64_t now) noexcept { m_lastAccess.store(now, std::memory_order_relaxed); }

    /// Paths that still use the context: the one that made it and its local paths.
    std::uint32_t currentPaths() const noexcept
    {
        return m_currentPaths.load(std::memory_order_relaxed);
    }
    /// The next link id to hand out.
    std::int32_t lastLinkId() const noexcept
    {
        return m_lastLinkId.load(std::memory_order_relaxed);
    }
    bool hasLocalLinks() const noexcept { return m_hasLocalLinks.load(std::memory_order_relaxed); }

    /// The ids of a link made from the context.
    struct LinkIds {
        /// The parent link's path info, 1 when it has none.
        std::int32_t pathInfo;
        /// The next link id, with the parent's exponent and ignore bits unless the parent is
        /// ignored.
        std::int32_t linkIdWord;
    };
    /// Takes the next link id (lastLinkId goes down by one).
    LinkIds takeLinkIds() noexcept;

    /// "Age(..ms), LastAccess(..), TraceId(..), SpanId(..), TaggingMode(..), currentPaths(..),
    /// lastLinkId(..), hasLocalLinks(..) " and the parent link's text.
    std::string toString(std::int64_t now) const;

private:
    friend class SubPathContextTable;

    const std::shared_ptr<Link> m_parentLink;
    const OptionalTraceId m_traceId;
    const SpanId m_spanId;
    const std::int32_t m_taggingMode;
    std::atomic<std::int64_t> m_lastAccess;
    // Changed under the table's shard lock.
    std::atomic<std::uint32_t> m_currentPaths{1};
    std::atomic<bool> m_hasLocalLinks{false};
    std::atomic<std::int32_t> m_lastLinkId;
};

} // namespace correlation
