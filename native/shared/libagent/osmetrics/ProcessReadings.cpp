#include <osmetrics/ProcessReadings.h>

#include <osapi/ErrorCategory.h>
#include <osapi/Info.h>

namespace osmetrics::detail {

osapi::Bytes readWorkingSet(const osapi::Info& info, const DebugLogger& logger, const char* who)
{
    osapi::Bytes size{0};
    if (const util::Result read = info.processMemoryWorkingSetSize(size); read.isError()) {
        debugLine(logger, "{}: Failed to get process working set size: {}", who, read);
        return osapi::Bytes(0);
    }
    return size;
}

std::uint64_t readMajorPageFaults(const osapi::Info& info, const DebugLogger& logger,
                                  const char* who)
{
    std::uint64_t faults = 0;
    if (const util::Result read = info.processMajorPageFaults(faults); read.isError()) {
        const bool notImplemented =
            read.category() == osapi::getErrorCategory() &&
            read.code() == static_cast<int>(osapi::ErrorCode::NotImplemented);
        if (!notImplemented) {
            debugLine(logger, "{}: Failed to get process memory page faults: {}", who, read);
        }
        return 0;
    }
    return faults;
}

} // namespace osmetrics::detail
