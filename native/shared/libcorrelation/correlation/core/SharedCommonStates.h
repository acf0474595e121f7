#pragma once

#include <atomic>
#include <cstdint>

namespace correlation {

/// The record shared between the processes of a forking server: whether the settings table is
/// still to be printed, and whether the dispatcher reported its resource limit. The record lies
/// in memory shared between the processes; its creator keeps it mapped while this lives.
class SharedCommonStates {
public:
    struct Record {
        std::atomic<std::uint8_t> settingsNotYetPrinted{1};
        std::atomic<std::uint8_t> resourceLimitReached{0};
    };
    static_assert(sizeof(Record) == 2, "two bytes shared with the other processes");

    explicit SharedCommonStates(Record* record) noexcept : m_record(record) {}

    /// True for exactly one caller over all processes: the one that prints the settings.
    bool claimSettingsPrint() noexcept
    {
        return m_record->settingsNotYetPrinted.exchange(0, std::memory_order_acq_rel) != 0;
    }

    bool isResourceLimitReached() const noexcept
    {
        return m_record->resourceLimitReached.load(std::memory_order_relaxed) != 0;
    }
    void setResourceLimitReached(bool reached) noexcept
    {
        m_record->resourceLimitReached.store(reached ? 1 : 0, std::memory_order_relaxed);
    }

private:
    Record* m_record;
};

} // namespace correlation
