/*
 * Counts root paths per key hash for one period and hands the whole set over at its end. A path is
 * first counted by add and later booked as captured or ignored by countSent; takeAndReset then
 * swaps the filled map for an empty one. Allocation, string copies and the freeing of old records
 * are kept outside the spin lock, as other threads busy-wait on it.
 */
#include <correlation/sampling/RootPathStatistics.h>

#include <util/detail/SpinLockWord.h>

namespace correlation::sampling {

namespace {

// Buckets for the default key limit, so that linking a record seldom rehashes under the lock.
constexpr std::size_t RESERVED_RECORDS = 2048;

} // namespace

RootPathStatistics::RootPathStatistics() : m_records(makeMap()) {}

RootPathStatistics::Record RootPathStatistics::makeRest()
{
    Record rest;
    rest.name = "Rest";
    return rest;
}

RootPathStatistics::Map RootPathStatistics::makeMap()
{
    Map map;
    map.reserve(RESERVED_RECORDS);
    return map;
}

bool RootPathStatistics::fits(const SamplingKey& key, std::uint32_t maxKeys) const noexcept
{
    // Keys of a URL or RPC rule always get their own record.
    const std::size_t used = m_records.size() + (m_rest.count != 0 ? 1 : 0);
    // Rest takes up one place once it has counted something. With a limit of 3, two records and a
    // used Rest leave no room for a third plain key.
    return used < maxKeys || key.fromRule();
}

void RootPathStatistics::add(const SamplingKey& key, AnalyzerType type, const char* name,
                             std::uint32_t maxKeys)
{
    {
        util::detail::SpinWordGuard guard(m_lock);
        if (auto it = m_records.find(key.hash); it != m_records.end()) {
            ++it->second.count;
            return;
        }
        if (!fits(key, maxKeys)) {
            ++m_rest.count;
            return;
        }
    }
    // A new key: its record (and the name's copy) is made outside the lock.
    Map spare;
    Record record;
    record.key = key;
    record.count = 1;
    record.analyzerType = type;
    if (name != nullptr) {
        record.name = name;
    }
    // Building the node in a spare map lets the later insert link it without allocating a record.
    // The guard below is declared after the node, so an unused node is freed once the lock is
    // released.
    Map::node_type node = spare.extract(spare.emplace(key.hash, std::move(record)).first);
    util::detail::SpinWordGuard guard(m_lock);
    if (auto it = m_records.find(key.hash); it != m_records.end()) {
        ++it->second.count; // another thread linked the key meanwhile
    } else if (!fits(key, maxKeys)) {
        ++m_rest.count;
    } else {
        m_records.insert(std::move(node));
    }
}

void RootPathStatistics::countSent(std::uint64_t hash, bool ignored)
{
    util::detail::SpinWordGuard guard(m_lock);
    auto it = m_records.find(hash);
    // A hash without a record, for instance one counted before the last takeAndReset, is booked on
    // Rest; count itself is not touched here.
    Record& record = it != m_records.end() ? it->second : m_rest;
    ++(ignored ? record.ignored : record.sampled);
}

std::tuple<std::uint64_t, std::vector<RootPathStatistics::Record>, bool>
RootPathStatistics::takeAndReset()
{
    Map taken = makeMap();
    Record rest = makeRest();
    {
        util::detail::SpinWordGuard guard(m_lock);
        if (m_records.empty() && m_rest.count == 0) {
            return {0, {}, false};
        }
        m_records.swap(taken);
        std::swap(m_rest, rest);
    }
    std::vector<Record> records;
    records.reserve(taken.size() + 1);
    std::uint64_t total = 0;
    for (auto& [hash, record] : taken) {
        total += record.count;
        records.push_back(std::move(record));
    }
    total += rest.count;
    // Rest is appended even when its count is 0, so a successful result has at least one record.
    records.push_back(std::move(rest));
    return {total, std::move(records), true};
}

void RootPathStatistics::clear()
{
    // Declared before the guard, these take over the old contents and destroy them after the lock
    // is released.
    Map empty = makeMap();
    Record rest = makeRest();
    util::detail::SpinWordGuard guard(m_lock);
    m_records.swap(empty);
    std::swap(m_rest, rest);
}

} // namespace correlation::sampling
