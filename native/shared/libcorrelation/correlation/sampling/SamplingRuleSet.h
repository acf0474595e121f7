#pragma once

#include <util/AtomicReadWriteLock.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace util {
class Log;
} // namespace util

namespace correlation::sampling {

/// The current rules of a sampling matcher: readers take the lock word shared for the pointer
/// copy, the configuration thread swaps a new set in exclusively. The hash of the rules text
/// applied last lets a repeated text go without a parse.
template <typename Config>
class SamplingRuleSet {
public:
    std::shared_ptr<const Config> current() const
    {
        util::AtomicReadWriteLock::lockReadWord(m_lock);
        std::shared_ptr<const Config> config = m_config;
        util::AtomicReadWriteLock::unlockReadWord(m_lock);
        return config;
    }

    bool isHeld() const noexcept
    {
        util::AtomicReadWriteLock::lockReadWord(m_lock);
        const bool held = m_config != nullptr;
        util::AtomicReadWriteLock::unlockReadWord(m_lock);
        return held;
    }

    bool hasEffectiveRules() const noexcept
    {
        return m_hasEffectiveRules.load(std::memory_order_relaxed);
    }

    /// Whether the text of this hash was the one applied last (read by the updating thread).
    bool isApplied(std::uint64_t textHash) const noexcept { return textHash == m_textHash; }

    /// Installs a set (null empties) for the text of the hash; the old set is released
    /// outside the lock.
    void install(std::shared_ptr<const Config> config, bool effective, std::uint64_t textHash)
    {
        std::shared_ptr<const Config> old;
        util::AtomicReadWriteLock::lockWord(m_lock);
        old = std::exchange(m_config, std::move(config));
        m_hasEffectiveRules.store(effective, std::memory_order_relaxed);
        m_textHash = textHash;
        util::AtomicReadWriteLock::unlockWord(m_lock);
    }

    /// Empties the set; the next text is parsed whatever it is.
    void clear() { install(nullptr, false, 0); }

private:
    mutable std::int32_t m_lock = 0;
    std::shared_ptr<const Config> m_config;
    std::uint64_t m_textHash = 0;
    std::atomic<bool> m_hasEffectiveRules{false};
};

/// The hash of a rules text (MurmurHash64A, seed 0xe17a1465).
std::uint64_t rulesTextHash(std::string_view text) noexcept;

/// Logs one rule of a matcher ("<prefix> Rule: <rule>" at info, or "<prefix> <warning>: <rule>"
/// at warning when its factor is not used as configured).
void logSamplingRule(util::Log& log, const char* prefix, std::int32_t factor, std::int32_t behavior,
                     bool fixedAgentSampling, const std::string& ruleText);

} // namespace correlation::sampling
