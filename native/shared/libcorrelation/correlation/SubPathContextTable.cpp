#include <correlation/SubPathContextTable.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/SubPathContext.h>
#include <correlation/linking/Link.h>

#include <basics/time/Duration.h>
#include <util/Log.h>
#include <util/ThrottleNotes.h>
#include <util/detail/SpinLockWord.h>

#include <vector>

namespace correlation {

namespace {

constexpr std::int64_t NANOS_PER_MILLI_SUB_PATH_CONTEXT_TABLE = 1'000'000;

struct Removed {
    HTrelline handle;
    std::shared_ptr<SubPathContext> context;
    bool timedOut;
};

} // namespace

SubPathContextTable::~SubPathContextTable() = default;

SubPathContextTable::CreateResult
SubPathContextTable::create(Correlation& correlation, HTrelline handle,
                            std::shared_ptr<Link> parentLink, std::int32_t initialLastLinkId,
                            std::int32_t taggingMode, bool existingBlocks)
{
    const std::uint32_t limit = correlation.config().current().maxIgnoredPathContexts;
    CreateResult result;
    Shard& shard = m_shards[shardOf(handle)];
    {
        util::detail::SpinWordGuard lock(shard.lock);
        if (existingBlocks && shard.contexts.contains(handle)) {
            return result;
        }
        const std::uint32_t count = m_count.load(std::memory_order_relaxed);
        if (count < limit) {
            CoarseClock::updateIfRequested();
            auto context = std::make_shared<SubPathContext>(
                std::move(parentLink), initialLastLinkId, taggingMode, CoarseClock::now());
            auto [it, inserted] = shard.contexts.try_emplace(handle, nullptr);
            it->second.swap(context);
            if (inserted) {
                const std::uint32_t before = m_count.fetch_add(1, std::memory_order_seq_cst);
                std::uint32_t highest = m_highest.load(std::memory_order_relaxed);
                result.previousHighest = highest;
                while (before > highest && !m_highest.compare_exchange_weak(
                                               highest, before, std::memory_order_relaxed)) {
                }
            } else {
                result.previousHighest = m_highest.load(std::memory_order_relaxed);
            }
            result.created = true;
            return result;
        }
    }
    if (!m_limitWarned.exchange(true, std::memory_order_relaxed)) {
        util::Log::logFormatted(&correlation.log(), util::Log::LEVEL_WARNING,
                                "create(SUBPATH_CONTEXT) failed because limit of {} subpath "
                                "contexts reached",
                                limit);
    }
    return result;
}

std::shared_ptr<SubPathContext> SubPathContextTable::find(HTrelline handle) const
{
    const Shard& shard = m_shards[shardOf(handle)];
    util::detail::SpinWordGuard lock(shard.lock);
    const auto it = shard.contexts.find(handle);
    return it != shard.contexts.end() ? it->second : nullptr;
}

bool SubPathContextTable::release(HTrelline handle, std::int64_t now)
{
    std::shared_ptr<SubPathContext> removed;
    Shard& shard = m_shards[shardOf(handle)];
    {
        util::detail::SpinWordGuard lock(shard.lock);
        const auto it = shard.contexts.find(handle);
        if (it == shard.contexts.end()) {
            return false;
        }
        SubPathContext& context = *it->second;
        context.touch(now);
        const std::uint32_t paths = context.currentPaths();
        // A context whose paths all ended already waits for gc; its count stays at 0.
        if (paths > 0) {
            context.m_currentPaths.store(paths - 1, std::memory_order_relaxed);
        }
        if (paths != 1 || context.hasLocalLinks()) {
            return false;
        }
        removed = std::move(it->second);
        shard.contexts.erase(it);
        m_count.fetch_sub(1, std::memory_order_relaxed);
    }
    return true; // the context goes outside the lock
}

template <typename Change>
std::shared_ptr<SubPathContext>
SubPathContextTable::touchAndChange(HTrelline handle, std::int64_t now, Change&& change)
{
    Shard& shard = m_shards[shardOf(handle)];
    util::detail::SpinWordGuard lock(shard.lock);
    const auto it = shard.contexts.find(handle);
    if (it == shard.contexts.end()) {
        return nullptr;
    }
    it->second->touch(now);
    change(*it->second);
    return it->second;
}

std::shared_ptr<SubPathContext> SubPathContextTable::addLocalLink(HTrelline handle,
                                                                  std::int64_t now)
{
    return touchAndChange(handle, now, [](SubPathContext& context) {
        context.m_hasLocalLinks.store(true, std::memory_order_relaxed);
    });
}

std::shared_ptr<SubPathContext> SubPathContextTable::addLocalPath(HTrelline handle,
                                                                  std::int64_t now)
{
    return touchAndChange(handle, now, [](SubPathContext& context) {
        context.m_currentPaths.fetch_add(1, std::memory_order_relaxed);
    });
}

std::uint32_t SubPathContextTable::gc(Correlation& correlation, std::int64_t now)
{
    const CorrelationRuntimeConfig::Values& settings = correlation.config().current();
    const std::int64_t pathTimeout =
        settings.pathTimeoutMs.get() * NANOS_PER_MILLI_SUB_PATH_CONTEXT_TABLE;
    const std::int64_t finalizingTimeout =
        settings.finalizingMainPathTimeoutMs.get() * NANOS_PER_MILLI_SUB_PATH_CONTEXT_TABLE;

    std::vector<Removed> removed;
    for (Shard& shard : m_shards) {
        util::detail::SpinWordGuard lock(shard.lock);
        for (auto it = shard.contexts.begin(); it != shard.contexts.end();) {
            const SubPathContext& context = *it->second;
            const std::int64_t age = now - context.lastAccess();
            bool timedOut = age > pathTimeout;
            if (timedOut || (age > finalizingTimeout && context.hasLocalLinks() &&
                             context.currentPaths() == 0)) {
                removed.push_back({it->first, std::move(it->second), timedOut});
                it = shard.contexts.erase(it);
                m_count.fetch_sub(1, std::memory_order_relaxed);
            } else {
                ++it;
            }
        }
    }

    util::Log* log = &correlation.log();
    const bool debug = correlation.debugFlags().logSubPathContext.get() &&
                       util::Log::isLoggable(log, util::Log::LEVEL_DEBUG);
    for (const Removed& entry : removed) {
        const std::string handleText = logging::getPathHandleString(entry.handle);
        if (entry.timedOut) {
            if (correlation.shallReport(Correlation::SUB_PATH_CONTEXT_TIMEOUTS) &&
                util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(
                    log, util::Log::LEVEL_INFO,
                    "TIMED OUT (SUBPATH_CONTEXT) {} : pathTimeoutMs({}), Last {} {}", handleText,
                    basics::time::durationToString(pathTimeout),
                    util::occurrenceNote(
                        correlation.reportThrottle(Correlation::SUB_PATH_CONTEXT_TIMEOUTS)),
                    entry.context->toString(now));
            }
        }
        if (debug) {
            util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, "gc(SUBPATH_CONTEXT): {} {} {}",
                                    entry.timedOut ? "TIMED_OUT" : "FINALIZED", handleText,
                                    entry.context->toString(now));
        }
    }
    return static_cast<std::uint32_t>(removed.size());
}

std::pair<std::uint32_t, std::uint32_t> SubPathContextTable::clear()
{
    std::vector<std::shared_ptr<SubPathContext>> removed;
    for (Shard& shard : m_shards) {
        util::detail::SpinWordGuard lock(shard.lock);
        for (auto& entry : shard.contexts) {
            removed.push_back(std::move(entry.second));
        }
        shard.contexts.clear();
    }
    const std::uint32_t count = m_count.exchange(0, std::memory_order_relaxed);
    const std::uint32_t highest = m_highest.exchange(0, std::memory_order_relaxed);
    m_limitWarned.store(false, std::memory_order_relaxed);
    return {count, highest};
}

void SubPathContextTable::resetAfterFork()
{
    for (Shard& shard : m_shards) {
        shard.lock = 0;
    }
    clear();
}

} // namespace correlation
