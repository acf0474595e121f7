/*
 * Holds the one collector factory for the whole process: the setter moves a new factory into a
 * file-local hook, and the getter returns what that hook holds.
 */
#include <agent/resourceattributes/ResourceAttributeCollectorFactory.h>

#include <agent/detail/InstalledHook.h>

#include <utility>

namespace agent::resourceattributes {

namespace {

agent::detail::InstalledHook<ResourceAttributeCollectorFactory> g_collectorFactory;

} // namespace

void setResourceAttributeCollectorFactory(ResourceAttributeCollectorFactory factory)
{
    g_collectorFactory.set(std::move(factory));
}

ResourceAttributeCollectorFactory getResourceAttributeCollectorFactory()
{
    return g_collectorFactory.get();
}

} // namespace agent::resourceattributes
