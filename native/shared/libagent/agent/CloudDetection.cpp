#include <agent/CloudDetection.h>

#include <mutex>
#include <utility>

namespace agent {

namespace {

std::mutex g_starterMutex;
CloudDetectionStarter g_starter;

} // namespace

void setCloudDetectionStarter(CloudDetectionStarter starter)
{
    const std::lock_guard lock(g_starterMutex);
    g_starter = std::move(starter);
}

CloudDetectionStarter getCloudDetectionStarter()
{
    const std::lock_guard lock(g_starterMutex);
    return g_starter;
}

} // namespace agent
