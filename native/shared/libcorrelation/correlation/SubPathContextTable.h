#pragma once

#include <correlation/Handles.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace correlation {

class Correlation;
class Link;
class SubPathContext;

/// The sub-path contexts of one Correlation, by handle, in 32 shards (the low 5 bits of the
/// handle) each under its own spin lock; every operation takes one shard lock at a time. Also
/// removes the contexts that were not used for too long.
class SubPathContextTable {
public:
    static constexpr std::size_t SHARD_COUNT = 32;

    /// The tagging mode of a context made without one.
    static constexpr std::int32_t DEFAULT_TAGGING_MODE = 1;

    SubPathContextTable() = default;
    ~SubPathContextTable();
    SubPathContextTable(const SubPathContextTable&) = delete;
    SubPathContextTable& operator=(const SubPathContextTable&) = delete;

    struct CreateResult {
        bool created = false;
        /// The highest number of contexts before this one.
        std::uint32_t previousHighest = 0;
    };
    /// Makes the context of a handle (replacing one of the same handle unless `existingBlocks`)
    /// while fewer than correlation.maxIgnoredPathContexts exist; at the limit it warns once
    /// (until clear) and fails.
    CreateResult create(Correlation& correlation, HTrelline handle,
                        std::shared_ptr<Link> parentLink, std::int32_t initialLastLinkId,
                        std::int32_t taggingMode, bool existingBlocks);

    std::shared_ptr<SubPathContext> find(HTrelline handle) const;
    /// An end of path: one path fewer on the context; true when that removed it (its last path
    /// ended and it handed out no local links).
    bool release(HTrelline handle, std::int64_t now);
    /// A local link made from the context: it now lives until gc finds it finalized.
    std::shared_ptr<SubPathContext> addLocalLink(HTrelline handle, std::int64_t now);
    /// A local path started on the context: one path more.
    std::shared_ptr<SubPathContext> addLocalPath(HTrelline handle, std::int64_t now);

    /// Removes the contexts unused for longer than correlation.pathTimeoutMs, and those with
    /// local links, no path and unused for longer than correlation.finalizingMainPathTimeoutMs.
    /// Returns how many it removed.
    std::uint32_t gc(Correlation& correlation, std::int64_t now);

    /// Removes every context, re-arms the limit warning; returns the former count and highest.
    std::pair<std::uint32_t, std::uint32_t> clear();
    /// In a forked child: the shard locks of the parent's other threads are dropped, then
    /// everything is removed.
    void resetAfterFork();

    std::uint32_t size() const noexcept { return m_count.load(std::memory_order_relaxed); }
    /// Read sequentially consistent, as the count is raised in create: the sender's idle
    /// check (SubPathSender::wakeUp).
    bool emptyOrdered() const noexcept { return m_count.load(std::memory_order_seq_cst) == 0; }
    std::uint32_t highest() const noexcept { return m_highest.load(std::memory_order_relaxed); }

private:
    struct alignas(64) Shard {
        mutable std::int32_t lock = 0;
        std::unordered_map<HTrelline, std::shared_ptr<SubPathContext>> contexts;
    };
    static std::size_t shardOf(HTrelline handle) noexcept { return handle & (SHARD_COUNT - 1); }
    /// Refreshes the context's last access and changes it, under its shard lock.
    template <typename Change>
    std::shared_ptr<SubPathContext> touchAndChange(HTrelline handle, std::int64_t now,
                                                   Change&& change);

    std::array<Shard, SHARD_COUNT> m_shards;
    std::atomic<std::uint32_t> m_count{0};
    std::atomic<std::uint32_t> m_highest{0};
    std::atomic<bool> m_limitWarned{false};
};

} // namespace correlation
