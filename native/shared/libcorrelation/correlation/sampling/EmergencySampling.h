#pragma once

#include <correlation/core/CorrelationState.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace correlation {
class Correlation;
} // namespace correlation

namespace correlation::sampling {

/// Samples more strictly, in levels, while the tracing core has to skip paths for lack of
/// resources, and relaxes again once the skipping has stopped. Without a fixed agent exponent
/// it lowers the default controller's threshold; with one it raises that exponent. Evaluated by
/// a controller after each period, on the sender thread.
///
/// The values it changes are shared with the server's configuration: on deactivation a saved
/// value is put back only while the value in force is still the one emergency sampling set, so
/// that a value the server sent meanwhile stays.
class EmergencySampling {
public:
    struct HistoryRecord {
        std::uint64_t skippedRatio = 0;
        std::int32_t poolUtil = 0;
        std::int32_t level = 0;
    };

    static constexpr std::size_t HISTORY_SIZE = 10;
    static constexpr std::int32_t MAX_FIXED_EXPONENT = 7;
    /// Pool utilisation above this blocks deactivation and step-down.
    static constexpr std::int32_t SAFE_POOL_UTIL = 69;

    void evaluate(Correlation& correlation);

    /// t * (100 - r) / 100, at least 1; t / 100 for r of 100 and more.
    static std::uint64_t reduceThreshold(std::uint64_t threshold, std::uint64_t skippedRatio) noexcept;
    /// Whether an evaluation at this level skipped at least this percentage.
    bool hasUnsafeHistory(std::int32_t level, std::uint64_t percent) const noexcept;

    bool isActive() const noexcept { return m_active; }
    std::int32_t level() const noexcept { return m_level; }
    std::int32_t savedExponent() const noexcept { return m_savedExponent; }
    std::uint64_t savedThreshold() const noexcept { return m_savedThreshold; }
    const std::deque<HistoryRecord>& history() const noexcept { return m_history; }

private:
    /// The transition of one evaluation; its message, when there is one.
    std::optional<std::string> decide(Correlation& correlation, std::uint64_t started,
                                      std::uint64_t skippedRatio, std::int32_t poolUtil,
                                      std::uint64_t limit, bool adaptive);
    std::string deactivate(Correlation& correlation, std::uint64_t skippedRatio,
                           std::int32_t poolUtil, bool adaptive);
    void setThreshold(Correlation& correlation, std::uint64_t value);
    void setExponent(Correlation& correlation, std::int32_t value);

    bool m_active = false;
    std::int32_t m_savedExponent = -1;
    std::uint64_t m_savedThreshold = 0;
    std::int32_t m_level = 0;
    CorrelationState::Snapshot m_previousCounters;
    std::deque<HistoryRecord> m_history;
    // The values last set, which a restore expects to find.
    std::uint64_t m_setThreshold = 0;
    std::int32_t m_setExponent = -1;
};

} // namespace correlation::sampling
