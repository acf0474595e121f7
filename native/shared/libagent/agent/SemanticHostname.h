#pragma once

// The two names the agent knows its host by. The display name (getHostDisplayName) is worked
// out once while the agent is built and prefers what a user or the workload's platform names
// the host. The semantic host name (SemanticHostname) is what the identification message
// reports: the customised hostname.conf, the Kubernetes node, the cloud vendor's metadata, then
// the system's own name, whichever first gives one.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace util {
class AgentLog;
class Log;
class RuntimeConfig;
} // namespace util

namespace virtualization::cloud {
struct CLOUD_DATA;
} // namespace virtualization::cloud

namespace agent {

class Configuration;

/// The first name of: the overrideHostname option, HOST_ID, the Kubernetes node of
/// container.conf, the Cloud Foundry instance, the ECS cluster and task family of the
/// process-group items, the Cloud Run service of a standalone process, the machine's host name
/// ("unknown" when it cannot be read). Failures of the Cloud Foundry and Cloud Run steps are
/// logged as warnings and the next step follows. The configuration may be null.
std::string getHostDisplayName(util::Log* log, const Configuration* configuration);

/// "k8s_node_name" of "[container]" in container.conf of the agent configuration directory,
/// when both it and "k8s_cluster_id" are there; else empty.
std::string getContainerConfNodeName();

class SemanticHostname {
public:
    /// Waits at most the time for the cloud detection; null while nothing is known.
    using CloudDataSource = std::function<std::shared_ptr<const virtualization::cloud::CLOUD_DATA>(
        std::chrono::milliseconds)>;

    /// The longest customised host name accepted from hostname.conf.
    static constexpr std::size_t MAX_CONFIGURED_LENGTH = 256;
    /// Characters a customised host name may not hold.
    static constexpr std::string_view FORBIDDEN_CHARACTERS = "<>&'\"";
    /// The system call's answer when it has no usable name.
    static constexpr std::string_view EMPTY_HOST_NAME = "EmptyHostName";

    SemanticHostname(std::shared_ptr<util::AgentLog> log,
                     std::shared_ptr<Configuration> configuration,
                     std::shared_ptr<util::RuntimeConfig> runtimeConfig, std::string displayName,
                     CloudDataSource cloudDataSource);
    virtual ~SemanticHostname();

    SemanticHostname(const SemanticHostname&) = delete;
    SemanticHostname& operator=(const SemanticHostname&) = delete;

    /// The name, worked out at the first call (any thread; the detection runs once): by
    /// detectHostname while "debugEnableHostnameBasedOnSemanticDictionaryDefinitionNative"
    /// (default true, read at that first call) is on, else the display name.
    virtual std::string getHostname();
    /// The sources in order; logs the winner ("Hostname: <name> Detected by: <source>").
    virtual std::string detectHostname();
    /// The customised name of the file: its lines not beginning with '#', joined as they stand;
    /// empty (with a warning) when the file cannot be read, is longer than
    /// MAX_CONFIGURED_LENGTH or holds a forbidden character; empty when there is no file.
    virtual std::string readHostnameConfig(const std::string& path);
    /// getContainerConfNodeName, else K8S_NODE_NAME (under the agent's prefixes).
    virtual std::string getKubernetesNodeName();
    /// Never empty: gethostname, a fully qualified canonical name of it, or EMPTY_HOST_NAME.
    virtual std::string getSystemHostname();

    /// The host name the cloud vendor's metadata gives (EC2 "name" tag, Azure VM name, Google
    /// host name), waiting at most 1000 ms for the detection; empty when there is none.
    std::string getCloudVendorHostname();

    /// Non-empty, holds a '.' and does not begin with "localhost".
    static bool isFullyQualified(std::string_view name);
    /// The system call's rule once the machine's name (empty when it could not be read) and the
    /// canonical names of its resolution are known.
    static std::string chooseSystemHostname(const std::string& name,
                                            const std::set<std::string>& canonicalNames);

private:
    std::shared_ptr<util::AgentLog> m_log;
    std::shared_ptr<Configuration> m_configuration;
    std::shared_ptr<util::RuntimeConfig> m_runtimeConfig;
    std::string m_displayName;
    CloudDataSource m_cloudDataSource;
    std::mutex m_mutex;
    std::optional<std::string> m_cachedName;
};

} // namespace agent
