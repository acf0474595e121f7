#pragma once

// The platform detection's answers to the container metric module (container name from the
// cluster's API server, Cloud Foundry's application name, AEM), which the agent core cannot
// reach itself: agent creation installs them once, before the modules are made.

#include <agent/module/ContainerPlatformQueries.h>

namespace virtualization {

/// The queries over this layer's readers. The Kubernetes query asks the API server with the
/// service account's credentials, trusting only its ca.crt, within 1000 ms; its debug trace
/// hides the token.
agent::module::ContainerPlatformQueries containerPlatformQueries();

/// Makes them the process's queries (agent::module::setContainerPlatformQueries).
void installContainerPlatformQueries();

} // namespace virtualization
