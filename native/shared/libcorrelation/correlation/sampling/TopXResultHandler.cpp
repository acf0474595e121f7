#include <correlation/sampling/TopXResultHandler.h>

#include <correlation/sampling/TopXMap.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <util/Preconditions.h>
#include <util/detail/SpinLockWord.h>

#include <algorithm>

namespace correlation::sampling {

TopXResultHandler::TopXResultHandler(SharedGenerator* generator)
    : m_generator(generator), m_topXresultRest(makeRestEntry(generator))
{
}

NotifyResult TopXResultHandler::getNotifyResult(std::uint64_t hash) const
{
    util::detail::SpinWordGuard guard(m_lock);
    if (auto it = m_entries.find(hash); it != m_entries.end()) {
        return {it->second, hash};
    }
    UTIL_ASSERT_TEXT(m_topXresultRest != nullptr, "topXresultRest!=nullptr");
    return {m_topXresultRest, hash};
}

std::pair<std::vector<EntrySharedPtr>, EntrySharedPtr> TopXResultHandler::getEntries() const
{
    std::vector<EntrySharedPtr> entries;
    util::detail::SpinWordGuard guard(m_lock);
    UTIL_ASSERT_TEXT(m_topXresultRest != nullptr, "topXresultRest!=nullptr");
    entries.reserve(m_entries.size());
    for (const auto& [hash, entry] : m_entries) {
        entries.push_back(entry);
    }
    return {std::move(entries), m_topXresultRest};
}

void TopXResultHandler::setRestExponent(std::uint32_t exponent, std::uint64_t captureReason)
{
    setRestExponentImpl(exponent, captureReason);
}

void TopXResultHandler::setRestExponentImpl(std::uint32_t exponent, std::uint64_t captureReason)
{
    exponent = std::min(exponent, SamplingCountdown::MAX_EXPONENT);
    {
        // The same decision again keeps the entry, and its place in the countdown.
        util::detail::SpinWordGuard guard(m_lock);
        if (m_topXresultRest->exponent() == exponent &&
            m_topXresultRest->captureReason() == captureReason) {
            return;
        }
    }
    EntrySharedPtr rest = makeRestEntry(m_generator, exponent, captureReason, "Warmup");
    util::detail::SpinWordGuard guard(m_lock);
    m_topXresultRest.swap(rest);
    m_restExponent = exponent;
}

void TopXResultHandler::setTopX(const TopXMap& map)
{
    Map entries;
    entries.reserve(map.entries.size());
    std::uint32_t maxExponent = 0;
    for (const auto& [hash, entry] : map.entries) {
        entries.emplace(hash, entry);
        maxExponent = std::max(maxExponent, entry->exponent());
    }
    EntrySharedPtr rest = map.restPtr;
    const std::uint32_t restExponent = rest != nullptr ? rest->exponent() : 0;
    util::detail::SpinWordGuard guard(m_lock);
    m_entries.swap(entries);
    m_topXresultRest.swap(rest);
    m_maxExponent = maxExponent;
    m_restExponent = restExponent;
}

void TopXResultHandler::reset()
{
    Map entries;
    EntrySharedPtr rest = makeRestEntry(m_generator);
    util::detail::SpinWordGuard guard(m_lock);
    m_entries.swap(entries);
    m_topXresultRest.swap(rest);
    m_maxExponent = 0;
    m_restExponent = 0;
}

void TopXResultHandler::addRuleEntry(const SamplingKey& key, bool fixed)
{
    {
        util::detail::SpinWordGuard guard(m_lock);
        if (m_entries.contains(key.hash)) {
            return;
        }
    }
    auto entry = std::make_shared<Entry>(
        SamplingKey{}, 0, AnalyzerType::None,
        fixed ? TraceCaptureReason::FIXED : TraceCaptureReason::ATM,
        std::string(fixed ? "Fixed" : "Reduction"), m_generator);
    entry->setExponent(static_cast<std::uint32_t>(key.factor));
    util::detail::SpinWordGuard guard(m_lock);
    m_entries.try_emplace(key.hash, std::move(entry));
}

bool TopXResultHandler::addFixed(const SamplingKey& key)
{
    if (key.factor < 0) {
        return false;
    }
    addRuleEntry(key, true);
    return true;
}

void TopXResultHandler::addReduction(const SamplingKey& key)
{
    addRuleEntry(key, false);
}

void TopXResultHandler::warmupFixed(std::int32_t fixedAgentExponent, const SamplingKey& key)
{
    if (key.isFixed() && addFixed(key)) {
        return;
    }
    setRestExponentImpl(static_cast<std::uint32_t>(fixedAgentExponent), TraceCaptureReason::FIXED);
}

void TopXResultHandler::resetLocksAfterFork() noexcept
{
    m_lock = 0;
    if (m_topXresultRest != nullptr) {
        m_topXresultRest->resetLockAfterFork();
    }
}

std::uint32_t TopXResultHandler::maxExponent() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_maxExponent;
}

std::uint32_t TopXResultHandler::restExponent() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_restExponent;
}

} // namespace correlation::sampling
