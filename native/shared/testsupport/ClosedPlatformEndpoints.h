#pragma once

// For tests and benchmarks whose agents may detect their cloud or platform: every metadata
// service and the Kubernetes API on a closed loopback port, as the text of the platform layer's
// ZQ_INTERNAL_PLATFORM_ENDPOINTS variable (virtualization::PlatformEndpoints::parse reads it).

namespace testsupport {

inline constexpr const char* CLOSED_PLATFORM_ENDPOINTS =
    "ec2InstanceMetadata=http://127.0.0.1:1;azureInstanceMetadata=http://127.0.0.1:1;"
    "gceMetadata=http://127.0.0.1:1;ecsTaskMetadata=http://127.0.0.1:1;"
    "kubernetesApi=https://127.0.0.1:1";

} // namespace testsupport
