#pragma once

#include <agent/supportalert/fileAging/FileAging.h>

#include <cstdint>
#include <limits>

namespace agent::supportalert {
class ISupportAlertManager;
}

namespace agent::supportalert::fileAging {

/// Told about each entry the aging removes.
class AgingRemovalListener {
public:
    virtual void removed(const AgingEntry& entry) = 0;
    virtual ~AgingRemovalListener() = default;

protected:
    AgingRemovalListener() = default;
    AgingRemovalListener(const AgingRemovalListener&) = default;
    AgingRemovalListener& operator=(const AgingRemovalListener&) = default;
};

/// Ages the dump directories (names of two "_"-separated pieces) of the memory-dump directory:
/// keeps the newest within the age, count and total-size limits, and has the manager forget
/// the names of those it removes. Plain files and other names are never touched.
class CrashReportAging : public FileAging {
public:
    CrashReportAging(std::uint64_t maxTotalSize, std::uint32_t maxCount, std::int64_t minTime,
                     AgingRemovalListener* listener, ISupportAlertManager* manager) noexcept
        : m_maxTotalSize(maxTotalSize), m_maxCount(maxCount), m_minTime(minTime),
          m_listener(listener), m_manager(manager)
    {
    }

    bool isCandidate(const AgingEntry& entry) override;
    bool isNewer(const AgingEntry& a, const AgingEntry& b) override;
    bool accept(const std::string& name, bool isDirectory) override;
    bool notifyRemoval(const AgingEntry& entry) override;
    std::vector<AgingEntry> selectForRemoval(const std::vector<AgingEntry>& entries) override;

private:
    std::uint64_t m_maxTotalSize;
    std::uint32_t m_maxCount;
    std::int64_t m_minTime;
    AgingRemovalListener* m_listener;
    ISupportAlertManager* m_manager;
};

} // namespace agent::supportalert::fileAging
