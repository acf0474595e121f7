#include <agent/supportalert/fileAging/CrashReportAging.h>

#include <agent/supportalert/ISupportAlertManager.h>
#include <agent/supportalert/ParseDirectoryName.h>

namespace agent::supportalert::fileAging {

bool CrashReportAging::isCandidate(const AgingEntry& entry)
{
    if (m_sizing) {
        return true;
    }
    return entry.isDirectory && countNamePieces(entry.name) == 2;
}

bool CrashReportAging::isNewer(const AgingEntry& a, const AgingEntry& b)
{
    return a.modificationTime > b.modificationTime;
}

bool CrashReportAging::accept(const std::string&, bool)
{
    return true;
}

bool CrashReportAging::notifyRemoval(const AgingEntry& entry)
{
    if (m_listener != nullptr) {
        m_listener->removed(entry);
        return true;
    }
    if (m_manager != nullptr) {
        m_manager->removeArtifact(entry.name);
        return true;
    }
    return false;
}

std::vector<AgingEntry> CrashReportAging::selectForRemoval(const std::vector<AgingEntry>& entries)
{
    std::vector<AgingEntry> removed;
    std::uint32_t count = 0;
    std::uint64_t total = 0;
    for (const AgingEntry& entry : entries) {
        if (entry.modificationTime < m_minTime) {
            removed.push_back(entry);
            continue;
        }
        ++count;
        if (count > m_maxCount) {
            removed.push_back(entry);
            continue;
        }
        const std::uint64_t size = entry.isDirectory ? totalSize(entry.path) : entry.size;
        if (size <= m_maxTotalSize && total <= m_maxTotalSize - size) {
            total += size;
        } else {
            removed.push_back(entry);
        }
    }
    return removed;
}

} // namespace agent::supportalert::fileAging
