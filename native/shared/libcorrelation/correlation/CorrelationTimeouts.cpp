#include <correlation/Correlation.h>

#include <correlation/CoarseClock.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <vector>

namespace correlation {

std::uint32_t Correlation::checkTimeouts()
{
    std::vector<SubPath*> paths;
    std::vector<HTrelline> handles;
    m_accessor->snapshotProcessingPaths(paths, handles);
    if (paths.empty()) {
        return 0;
    }
    const std::int64_t now = CoarseClock::now();
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Only this thread releases paths, so the snapshot's paths stay the same sub-paths;
        // one that an API call holds or that left its slot meanwhile waits for the next pass.
        const TimeoutHandler::Decision kind = m_timeoutHandler.check(*this, *paths[i], now);
        if (kind != TimeoutHandler::KEEP &&
            m_accessor->timeOutPath(*this, kind, paths[i], handles[i])) {
            ++count;
        }
    }
    return count;
}

} // namespace correlation
