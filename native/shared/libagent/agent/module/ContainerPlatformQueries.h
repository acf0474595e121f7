#pragma once

// What the container metric module asks of the platform detection, which lies above the agent
// core: the platform layer installs its functions once per process (before the modules are
// made), tests hand their own to the module. A query without a function answers empty.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace util {
class Log;
} // namespace util

namespace agent::module {

struct ContainerPlatformQueries {
    /// "application_name" of VCAP_APPLICATION; empty when there is none.
    std::function<std::string()> cloudFoundryApplicationName;
    /// The name of the pod's container with the id, asked of the cluster's API server; the log
    /// (null: none) gets the request's debug trace. Throws a std::exception when the query
    /// fails; stop ends a query under way.
    std::function<std::string(const std::atomic_bool& stop, util::Log* debugLog,
                              std::string_view podName, std::string_view containerId)>
        kubernetesContainerName;
    /// Whether the process runs on AEM; the service name then names the container.
    std::function<bool()> isAemEnvironment;
};

/// Replaces the process's queries (any thread; modules made later take a copy).
void setContainerPlatformQueries(ContainerPlatformQueries queries);
/// A copy of the process's queries; all empty until the platform layer installed them.
ContainerPlatformQueries getContainerPlatformQueries();

} // namespace agent::module
