#include <agent/resourceattributes/ResourceAttributeCollectorFactory.h>

#include <mutex>
#include <utility>

namespace agent::resourceattributes {

namespace {

std::mutex g_collectorFactoryMutex;
ResourceAttributeCollectorFactory g_collectorFactory;

} // namespace

void setResourceAttributeCollectorFactory(ResourceAttributeCollectorFactory factory)
{
    const std::lock_guard lock(g_collectorFactoryMutex);
    g_collectorFactory = std::move(factory);
}

ResourceAttributeCollectorFactory getResourceAttributeCollectorFactory()
{
    const std::lock_guard lock(g_collectorFactoryMutex);
    return g_collectorFactory;
}

} // namespace agent::resourceattributes
