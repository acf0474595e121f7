#pragma once

// What the pod learns about itself from the cluster's API server, with the service-account
// credentials Kubernetes mounts into every pod: the container's name, the pod's labels,
// annotations and memory limits, and whether the cluster is OpenShift. Every request verifies
// the API server's certificate and host name against the service account's ca.crt.

#include <virtualization/RestAPIHttpRequest.h>
#include <virtualization/paas/cf/KeyValuePairs.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {
class DebugLog;
} // namespace util

namespace virtualization::paas::kubernetes {

using KeyValuePairs = cf::KeyValuePairs;

/// The token is a secret of the cluster: it goes into the Authorization header only.
struct RestCredentials {
    std::string token;
    std::string host;
    /// Empty: the scheme's port.
    std::string port;
    std::string namespaceName;
};

/// The time limit of the pod-document requests.
inline constexpr std::int64_t POD_REQUEST_TIMEOUT_MS = 1000;

/// The first lines of the service account's token and namespace files; the API server from
/// KUBERNETES_SERVICE_HOST and KUBERNETES_PORT_443_TCP_PORT when both are set, else the
/// in-cluster default (PlatformEndpoints::kubernetesApi). util::BaseException "No token",
/// "Could not read token file", "No namespace", "Could not read namespace file".
RestCredentials getRestAPICredentials();

/// The request options of every API request: the service account's ca.crt as the only trust
/// anchor (a missing file fails the request rather than trusting nothing).
RestRequestOptions apiRequestOptions();

/// The name of the pod's container whose "containerID" contains the id; with an empty id, the
/// one container of a pod that has exactly one. util::BaseException "No podName given",
/// util::http::HttpException "HTTP Error: <status>\n<body>", JsonException for a document of
/// the wrong shape, std::runtime_error "Pod status '…', Number containers …, Container ID '…'"
/// when none matches.
std::string getKubernetesContainerName(const std::atomic_bool& abort, RestAPI& request,
                                       const RestCredentials& credentials,
                                       std::string_view podName, std::string_view containerId);

/// Adds the pod's labels and annotations (null pod name: empty, which throws "No podName
/// given"). Throws what the credentials, the request and the document's shape give.
void getLabelsAndAnnotations(const std::atomic_bool& abort, const char* podName,
                             KeyValuePairs& labels, KeyValuePairs& annotations);

/// The sum of the containers' memory limits of the pod document, in whole MiB.
std::uint64_t getMemoryLimitMiB(const std::string& podDocument);
/// getMemoryLimitMiB of the pod's document from the API server.
std::uint64_t getPodMemoryLimitMiB(const std::atomic_bool& abort, const char* podName);

/// A resource quantity ("128Mi", "1.5G", "500m", "1e3") as an integer, cut toward zero.
/// std::invalid_argument, std::overflow_error or std::underflow_error for texts that are no
/// quantity or do not fit.
std::int64_t parseQuantity(std::string_view quantity);

/// Whether the API server answers 200 for the OpenShift apps API, else for the old OpenShift
/// API; each request within the time limit. The credentials' exceptions pass through.
bool isOpenshift(const std::atomic_bool& abort, std::chrono::microseconds timeLimit,
                 const util::DebugLog* debugLog);

} // namespace virtualization::paas::kubernetes
