/*
 * Keeps the installed starter in one process-wide hook: the setter replaces its content and the
 * getter returns what it currently holds.
 */
#include <agent/CloudDetection.h>

#include <agent/detail/InstalledHook.h>

#include <utility>

namespace agent {

namespace {

detail::InstalledHook<CloudDetectionStarter> g_cloudDetectionStarter;

} // namespace

void setCloudDetectionStarter(CloudDetectionStarter starter)
{
    g_cloudDetectionStarter.set(std::move(starter));
}

CloudDetectionStarter getCloudDetectionStarter()
{
    return g_cloudDetectionStarter.get();
}

} // namespace agent
