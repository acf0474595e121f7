#pragma once

#include <util/AtomicReadWriteLock.h>
#include <util/Log.h>
#include <util/StringFunctions.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace correlation::sampling {

/// The hash of a rules text (MurmurHash64A, seed 0xe17a1465).
std::uint64_t rulesTextHash(std::string_view text) noexcept;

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

    /// The hash of the rules text applied last, 0 after clear (read by the updating thread).
    std::uint64_t configHash() const noexcept { return m_textHash; }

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

    /// Takes a rules text; false when it is the one applied last. `build` (text) gives the new
    /// set and whether a rule of it ignores, reduces or fixes, or a null set for a text without
    /// rules; a text that does not parse counts as one without rules, logged as `noRulesLine`.
    template <typename Build>
    bool update(util::Log& log, std::string_view text, const char* noRulesLine, Build&& build)
    {
        const std::uint64_t textHash = rulesTextHash(text);
        if (isApplied(textHash)) {
            return false;
        }
        std::pair<std::shared_ptr<const Config>, bool> built{nullptr, false};
        // A blank text (what every tracing core starts with) holds no rules; its parse would
        // only throw and unwind, in each forked worker before its first path.
        if (!util::trim(text, " \t\n\r\f\v").empty()) {
            try {
                built = build(text);
            } catch (const std::exception&) {
                built = {nullptr, false};
            }
        }
        if (!built.first && util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_INFO, "{}", noRulesLine);
        }
        install(std::move(built.first), built.second, textHash);
        return true;
    }

    /// Empties the set; the next text is parsed whatever it is.
    void clear() { install(nullptr, false, 0); }

private:
    mutable std::int32_t m_lock = 0;
    std::shared_ptr<const Config> m_config;
    std::uint64_t m_textHash = 0;
    std::atomic<bool> m_hasEffectiveRules{false};
};

/// Logs one rule of a matcher ("<prefix> Rule: <rule>" at info, or "<prefix> <warning>: <rule>"
/// at warning when its factor is not used as configured).
void logSamplingRule(util::Log& log, const char* prefix, std::int32_t factor, std::int32_t behavior,
                     bool fixedAgentSampling, const std::string& ruleText);

} // namespace correlation::sampling
