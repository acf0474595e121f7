#pragma once

#include <string>
#include <string_view>

namespace virtualization {

/// Where the platform detectors look: the metadata services' base URLs and the folders of the
/// fixed files they read. The defaults are the real places; tests point them at loopback
/// stand-ins and scratch trees. Addresses that the environment gives (Lambda runtime API,
/// Kubernetes service host and port, ECS container URI) are read where they are used.
struct PlatformEndpoints {
    /// EC2-style instance metadata (also OpenStack and Oracle).
    std::string ec2InstanceMetadata = "http://169.254.169.254";
    std::string azureInstanceMetadata = "http://169.254.169.254";
    std::string gceMetadata = "http://metadata.google.internal";
    std::string ecsTaskMetadata = "http://169.254.170.2";
    /// The Kubernetes API server when the environment names none.
    std::string kubernetesApi = "https://kubernetes.default.svc";
    std::string serviceAccountDirectory = "/var/run/secrets/kubernetes.io/serviceaccount";
    /// Prefixes every fixed file the detectors read (DMI, hypervisor, clock source, kernel log,
    /// /proc/1/cgroup, DHCP leases, Azure device links, cgroup memory; the Heroku marker is the
    /// grouping library's probe below its own container root); empty: the real root.
    std::string fileSystemRoot;

    /// The fixed path below fileSystemRoot.
    std::string file(std::string_view fixedPath) const;

    /// The settings in effect: those set last, else the defaults with the changes of the
    /// environment variable ENVIRONMENT_VARIABLE (read once, at the first call).
    static PlatformEndpoints current();
    /// Replaces the settings in effect (tests).
    static void set(const PlatformEndpoints& endpoints);

    /// "name=value" entries separated by ';' with the member names above (the variable of
    /// black-box tests); unknown names are ignored.
    static constexpr const char* ENVIRONMENT_VARIABLE = "ZQ_INTERNAL_PLATFORM_ENDPOINTS";
    /// The defaults with the entries of such a text applied.
    static PlatformEndpoints parse(std::string_view text);
};

} // namespace virtualization
