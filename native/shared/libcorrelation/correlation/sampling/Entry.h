#pragma once

#include <correlation/sampling/SamplingCountdown.h>
#include <correlation/sampling/SamplingKey.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace correlation::sampling {

class SharedGenerator;

/// The sampling state that decides the root paths of one key (or of the rest): a path is
/// captured with probability 2^-exponent, exactly one of every 2^exponent by the countdown.
/// Shared between the controller's result set, the period's Top-X computation and the paths
/// that it is deciding.
class Entry {
public:
    /// `generator` draws the countdowns; null means the calling thread's generator.
    Entry(const SamplingKey& key, std::uint64_t count, AnalyzerType analyzerType,
          std::uint64_t captureReason, std::optional<std::string> name,
          SharedGenerator* generator = nullptr);

    /// Under the entry's lock: exponent (above 15, also a negative value read as unsigned,
    /// becomes 15), path count 0, fresh countdown.
    void setExponent(std::uint32_t exponent) noexcept;
    /// The exponent together with the capture reason and the two flags, under one lock.
    void setState(std::uint32_t exponent, std::uint64_t captureReason, bool ignored,
                  bool fixed) noexcept;
    void setIgnored(bool ignored) noexcept;
    void setFixed(bool fixed) noexcept;

    /// The decision of one path by its 32-bit sampling word (the path info): a decision that
    /// the trace carries (bits 16-23 in 1..254) holds; otherwise the countdown decides.
    bool shouldSample(std::int32_t pathInfo) noexcept;

    std::uint32_t exponent() const noexcept;
    bool isIgnored() const noexcept;
    bool isFixed() const noexcept;
    std::uint64_t captureReason() const noexcept;
    /// count / 2^exponent: the paths of the period that the exponent would capture.
    std::uint64_t captured() const noexcept { return m_count >> exponent(); }
    const SamplingKey& key() const noexcept { return m_key; }
    std::uint64_t count() const noexcept { return m_count; }
    AnalyzerType analyzerType() const noexcept { return m_analyzerType; }
    const std::optional<std::string>& name() const noexcept { return m_name; }
    /// "Type(name)" for the log lines, "Type(null)" without a name.
    std::string describe() const;
    /// In a forked child: a lock held by one of the parent's other threads is dropped.
    void resetLockAfterFork() noexcept { m_lock = 0; }

private:
    const SamplingKey m_key;
    const std::uint64_t m_count;
    const AnalyzerType m_analyzerType;
    mutable std::int32_t m_lock = 0;
    SamplingCountdown m_countdown;
    bool m_ignored = false;
    bool m_fixed = false;
    std::uint64_t m_captureReason;
    const std::optional<std::string> m_name;
    SharedGenerator* const m_generator;
};

using EntrySharedPtr = std::shared_ptr<Entry>;

/// What the controller answers for one root path: the entry that decides it and its key hash;
/// an empty entry means no decision.
struct NotifyResult {
    EntrySharedPtr entry;
    std::uint64_t hash = 0;

    explicit operator bool() const noexcept { return entry != nullptr; }
};

} // namespace correlation::sampling
