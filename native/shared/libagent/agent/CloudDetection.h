#pragma once

// How the agent core reaches cloud detection: the platform layer sits above it and installs a
// starter at start-up (setCloudDetectionStarter); without one the agent has no cloud data.

#include <chrono>
#include <functional>
#include <memory>

namespace util {
class Log;
} // namespace util

namespace virtualization::cloud {
struct CLOUD_DATA;
} // namespace virtualization::cloud

namespace agent {

/// One running detection, as the agent polls and waits for it.
class ICloudDetection {
public:
    virtual ~ICloudDetection() = default;
    virtual bool isDone() const = 0;
    /// Waits at most the time (monotonic clock); whether the detection has ended.
    virtual bool waitFor(std::chrono::milliseconds timeout) const = 0;
    /// Waits for the end, then the result.
    virtual std::shared_ptr<const virtualization::cloud::CLOUD_DATA> getResult() = 0;

protected:
    ICloudDetection() = default;
    ICloudDetection(const ICloudDetection&) = default;
    ICloudDetection& operator=(const ICloudDetection&) = default;
};

struct CloudDetectionStarter {
    /// Starts a detection with the log, the connect and total time-outs and the verbose flag;
    /// throws when it cannot.
    std::function<std::shared_ptr<ICloudDetection>(util::Log*, std::chrono::milliseconds,
                                                   std::chrono::milliseconds, bool)>
        start;
    /// The result "not detected" (type unknown, no metadata).
    std::function<std::shared_ptr<const virtualization::cloud::CLOUD_DATA>()> notDetected;
};

void setCloudDetectionStarter(CloudDetectionStarter starter);
CloudDetectionStarter getCloudDetectionStarter();

} // namespace agent
