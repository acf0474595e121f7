#include <virtualization/cloud/AgentCloudDetection.h>

#include <virtualization/cloud/CloudDetection.h>

#include <agent/CloudDetection.h>

#include <memory>

namespace virtualization::cloud {

namespace {

class SingleThreadDetection final : public agent::ICloudDetection {
public:
    SingleThreadDetection(util::Log* log, std::chrono::milliseconds connectTimeout,
                          std::chrono::milliseconds timeout, bool verbose)
        : m_detection(log, connectTimeout, timeout, verbose, {})
    {
    }

    bool isDone() const override { return m_detection.isDone(); }
    bool waitFor(std::chrono::milliseconds timeout) const override
    {
        return m_detection.waitFor(timeout);
    }
    std::shared_ptr<const CLOUD_DATA> getResult() override
    {
        return std::make_shared<const CLOUD_DATA>(m_detection.getResult());
    }

private:
    CloudDetectionSingleThread m_detection;
};

} // namespace

void installAgentCloudDetection()
{
    agent::CloudDetectionStarter starter;
    starter.start = [](util::Log* log, std::chrono::milliseconds connectTimeout,
                       std::chrono::milliseconds timeout,
                       bool verbose) -> std::shared_ptr<agent::ICloudDetection> {
        return std::make_shared<SingleThreadDetection>(log, connectTimeout, timeout, verbose);
    };
    starter.notDetected = [] { return std::make_shared<const CLOUD_DATA>(); };
    agent::setCloudDetectionStarter(std::move(starter));
}

} // namespace virtualization::cloud
