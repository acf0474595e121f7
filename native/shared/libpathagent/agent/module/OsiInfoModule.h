#pragma once

// The module that describes the host to the server in the OS information message: what it
// reads once at init, the hypervisor, PaaS and (when asked) cloud detections it runs on
// "sorbanixfuture" threads, and the periodic task that builds and sends the message every six
// base periods once cluster time is known. The first message also releases the agent's metric
// collection (the metrics delayer is held from init until a message went out).
//
// A detection never holds the message back: a build takes only the results that are ready,
// and a detection that failed counts as "nothing detected" (logged once).

#include <agent/module/Module.h>

#include <osapi/Info.h>
#include <osapi/info/NetworkInterface.h>
#include <osapi/info/SystemMemory.h>
#include <util/AtomicOnce.h>
#include <util/DebugLog.h>
#include <util/RuntimeProperty.h>
#include <util/async/ThreadFuture.h>
#include <virtualization/cloud/CloudData.h>
#include <virtualization/hypervisor/HypervisorDetection.h>
#include <virtualization/paas/PaasVendor.h>

#include <protocols/global/Enumerations.pb-c.h>
#include <topology/OsiInformation.pb-c.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct ProcessGroupIdResult;

namespace agent::communication {
class MessageAllocator;
} // namespace agent::communication

namespace virtualization {
class AccessToken;
} // namespace virtualization

namespace agent::module {

class AdditionalHardwareInformationProvider;

/// The verdict on the cloud detection before a build.
enum class CloudDetectionStatus : std::uint8_t {
    Finished = 0,
    Retry = 1,
    Refresh = 2,
    StillRunning = 3,
};

/// "Finished", "Retry", "Refresh", "StillRunning"; "(invalid)" for any other value.
const char* toString(CloudDetectionStatus status) noexcept;

/// The process group instance as the process-group result describes it; fixed once the
/// module is constructed (init may still set the process type).
struct OsiProcessBlock {
    const ::ProcessGroupIdResult* result = nullptr;
    std::int32_t bitness = PROTOCOLS__GLOBAL__BITNESS__BITNESS_BITS_64;
    /// The protocol ProcessType number; 0 when the result names no known technology.
    std::int32_t processType = 0;
    std::string groupInstanceName;
    std::string groupName;
    std::string nodeName;
    /// Group items (main class, environment id, Cloud Foundry application name) and the
    /// instance item (Kubernetes full pod name); absent when missing or empty.
    std::optional<std::string> javaMainClass;
    std::optional<std::string> environmentId;
    std::optional<std::string> cloudFoundryAppName;
    std::optional<std::string> kubernetesFullPodName;
};

/// What init read of the host; unchanged afterwards.
struct OsiHostReadings {
    /// Empty when the host name could not be read.
    std::string osInstanceName;
    std::string osVersion = "Unknown";
    std::int32_t cpuCores = 0;
    std::int32_t logicalCpuCores = 0;
    /// Absent when it could not be read.
    std::optional<osapi::info::SystemMemory> systemMemory;
    /// A protocol BITNESS value; 0 when not read.
    std::int32_t osBitness = 0;
    /// Name to interface, read once with the filter rules.
    std::map<std::string, osapi::info::NetworkInterface> networkInterfaces;
};

/// The container the process-group library detected.
struct OsiContainerInfo {
    std::string id;
    std::int32_t type = 0;
};

/// One build's view of the module, for the message builder. The detection results are those
/// that were ready when the build began; a failed detection is absent.
struct OsiBuildInput {
    IAgentModule* agent = nullptr;
    const OsiProcessBlock* process = nullptr;
    const OsiHostReadings* host = nullptr;
    /// Only when the cloud detection status is Finished.
    const virtualization::cloud::CLOUD_DATA* cloud = nullptr;
    const virtualization::hypervisor::HYPERVISOR_DATA* hypervisor = nullptr;
    const virtualization::paas::PAAS_VENDOR_DATA* paas = nullptr;
    /// The hourly gate passed: the identity metadata goes into this message.
    bool withIdMetadata = false;
    const util::DebugLog* debugLog = nullptr;
    OsiContainerInfo container;
    /// The module's hardware entries; none: no additionalSystemInfo.
    AdditionalHardwareInformationProvider* hardware = nullptr;
};

class OsiInfoModule : public Module {
public:
    using Message = Topology__OsiInformation;
    using CloudFuture =
        std::shared_ptr<util::detail::FutureImpl<virtualization::cloud::CLOUD_DATA>>;
    using HypervisorFuture =
        std::shared_ptr<util::detail::FutureImpl<virtualization::hypervisor::HYPERVISOR_DATA>>;
    using PaasFuture =
        std::shared_ptr<util::detail::FutureImpl<virtualization::paas::PAAS_VENDOR_DATA>>;

    /// The detections the module runs on its future threads; the platform's by default, tests
    /// give their own.
    struct Detectors {
        std::function<virtualization::cloud::CLOUD_DATA(
            const std::atomic_bool& abort, const util::DebugLog* debugLog, util::Log* log,
            virtualization::AccessToken* token, std::chrono::milliseconds timeout)>
            cloud;
        std::function<virtualization::cloud::CLOUD_DATA(
            virtualization::cloud::CLOUD_DATA record, const std::atomic_bool& abort,
            const util::DebugLog* debugLog, virtualization::AccessToken* token,
            std::chrono::milliseconds timeout)>
            refreshCloud;
        std::function<virtualization::hypervisor::HYPERVISOR_DATA(const util::DebugLog* debugLog)>
            hypervisor;
        std::function<virtualization::paas::PAAS_VENDOR_DATA(
            const std::atomic_bool& abort, std::chrono::microseconds timeout,
            const util::DebugLog* debugLog, const osapi::Info& info,
            const osapi::Info::ContainerState* containerState, const char* podName,
            Protocols__Global__CONTAINERORCHESTRATIONTYPE orchestration)>
            paas;

        static Detectors platform();
    };

    /// Builds the message from one build's view; throws OutOfMessageBuffersException when the
    /// allocator runs out (nothing of the message stays allocated then).
    using Builder = std::function<Message*(communication::MessageAllocator&, const OsiBuildInput&)>;

    /// How long shutdown waits for the detections together.
    static constexpr std::chrono::milliseconds SHUTDOWN_WAIT{2000};
    /// Cloud detection limits: retries after "nothing found", refreshes of incomplete EC2 and of
    /// missing Google metadata (one counter for all).
    static constexpr std::uint32_t MAX_CLOUD_RETRIES = 2;
    static constexpr std::uint32_t MAX_EC2_REFRESHES = 10;
    static constexpr std::uint32_t MAX_GCE_REFRESHES = 2;
    /// The reporting interval in base periods.
    static constexpr std::uint16_t PERIOD_FACTOR = 6;
    /// The identity metadata goes into at most one message per hour.
    static constexpr std::chrono::microseconds ID_METADATA_INTERVAL = std::chrono::hours(1);

    explicit OsiInfoModule(const ::ProcessGroupIdResult* processGroupIdResult);
    OsiInfoModule(const ::ProcessGroupIdResult* processGroupIdResult, Detectors detectors,
                  Builder builder = {});
    ~OsiInfoModule() override;
    OsiInfoModule(const OsiInfoModule&) = delete;
    OsiInfoModule& operator=(const OsiInfoModule&) = delete;

    /// Reads the host, starts the detections and registers the periodic task; returns without
    /// waiting for any detection. util::AssertionErrorException on a second call,
    /// util::IllegalArgumentException for a null agent.
    void init(IAgentModule* agent) override;
    /// Sets the abort flag, then waits at most SHUTDOWN_WAIT for the detections.
    void shutdown(IAgentModule* agent) override;

    /// One message, or null before init, before cluster time is known, and when nothing is to
    /// be sent this time.
    Message* buildOsiInformation(communication::MessageAllocator& allocator);

    virtual OsiContainerInfo getContainerInfo() const;

    /// Appends one disk per mounted device with space to the message's disk list; on Azure and
    /// Google Compute Engine the cloud's own disk identity replaces the serial (Google device
    /// name, then Azure by device name, physical disk number, LUN). A failed mount reading adds
    /// nothing; OutOfMessageBuffersException when the allocator refuses. The cloud record and
    /// the debug log may be null.
    static void addDisks(Message& message, IAgentModule& agent,
                         communication::MessageAllocator& allocator,
                         const virtualization::cloud::CLOUD_DATA* cloud,
                         const util::DebugLog* debugLog);

    const ::ProcessGroupIdResult* getProcessGroupIdResult() const noexcept
    {
        return m_process.result;
    }
    const OsiProcessBlock& getProcessBlock() const noexcept { return m_process; }
    /// Valid after init; unchanged afterwards.
    const OsiHostReadings& getHostReadings() const noexcept { return m_host; }
    std::uint32_t getCloudDetectionAttempts() const;

    /// The real-time clock of the identity-metadata gate (microseconds since the epoch).
    using MicrosClock = std::function<std::int64_t()>;
    void setIdMetadataClock(MicrosClock clock);

private:
    CloudDetectionStatus cloudDetectionStatus(bool& hasCloud,
                                              virtualization::cloud::CLOUD_DATA& cloud);
    void followUp(CloudDetectionStatus status, const virtualization::cloud::CLOUD_DATA& cloud);
    bool passIdMetadataGate();
    template <class R>
    std::optional<R> takeReady(const std::shared_ptr<util::detail::FutureImpl<R>>& future,
                               std::atomic<bool>& failureLogged, const char* what);
    util::Log* log() const;

    const Detectors m_detectors;
    const Builder m_builder;
    /// Used only by builds, under m_mutex.
    const std::unique_ptr<AdditionalHardwareInformationProvider> m_hardware;
    OsiProcessBlock m_process;
    OsiHostReadings m_host;
    IAgentModule* m_agent = nullptr;
    std::unique_ptr<util::DebugLog> m_debugLog;
    std::unique_ptr<virtualization::AccessToken> m_accessToken;
    CloudFuture m_cloudFuture;
    HypervisorFuture m_hypervisorFuture;
    PaasFuture m_paasFuture;
    util::AtomicOnce m_cloudTypeOnce;
    util::AtomicOnce m_hypervisorTypeOnce;
    util::AtomicOnce m_paasOnce;
    std::atomic<bool> m_cloudFailureLogged{false};
    std::atomic<bool> m_hypervisorFailureLogged{false};
    std::atomic<bool> m_paasFailureLogged{false};
    std::atomic<std::uint32_t> m_idMetadataSpin{0};
    std::int64_t m_idMetadataLastMicros = 0;
    bool m_idMetadataPassed = false;
    MicrosClock m_idMetadataClock;
    mutable std::recursive_mutex m_mutex;
    bool m_initialized = false;
    std::uint32_t m_cloudDetectionAttempts = 0;
    util::RuntimeBooleanProperty m_classicCloudDetection;
    util::RuntimeBooleanProperty m_stopCloudDetection;
    std::atomic<bool> m_abort{false};
};

} // namespace agent::module
