#include <agent/module/ContainerPlatformQueries.h>

#include <mutex>
#include <utility>

namespace agent::module {

namespace {

std::mutex& queriesMutex()
{
    static std::mutex mutex;
    return mutex;
}

ContainerPlatformQueries& installedQueries()
{
    // Never destroyed (no exit handler registered from an agent thread).
    static auto* const queries = new ContainerPlatformQueries();
    return *queries;
}

} // namespace

void setContainerPlatformQueries(ContainerPlatformQueries queries)
{
    std::lock_guard lock(queriesMutex());
    installedQueries() = std::move(queries);
}

ContainerPlatformQueries getContainerPlatformQueries()
{
    std::lock_guard lock(queriesMutex());
    return installedQueries();
}

} // namespace agent::module
