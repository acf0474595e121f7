#include <virtualization/ContainerPlatformQueries.h>

#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/paas/PaasVendor.h>
#include <virtualization/paas/cf/CloudFoundry.h>
#include <virtualization/paas/kubernetes/Kubernetes.h>

namespace virtualization {

agent::module::ContainerPlatformQueries containerPlatformQueries()
{
    agent::module::ContainerPlatformQueries queries;
    queries.cloudFoundryApplicationName = &paas::cf::getApplicationName;
    queries.kubernetesContainerName = [](const std::atomic_bool& stop, util::Log* debugLog,
                                         std::string_view podName, std::string_view containerId) {
        // The token goes to the cluster's API server only: its CA is the one trusted.
        RestAPIHttpRequest request(debugLog, RestAPIHttpRequest::GET,
                                   paas::kubernetes::POD_REQUEST_TIMEOUT_MS,
                                   paas::kubernetes::apiRequestOptions());
        return paas::kubernetes::getKubernetesContainerName(
            stop, request, paas::kubernetes::getRestAPICredentials(), podName, containerId);
    };
    queries.isAemEnvironment = &paas::isAemEnvironment;
    return queries;
}

void installContainerPlatformQueries()
{
    agent::module::setContainerPlatformQueries(containerPlatformQueries());
}

} // namespace virtualization
