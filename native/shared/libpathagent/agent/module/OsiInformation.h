#pragma once

// The OS information message (topology.OsiInformation): the host, its OS, cores and memory,
// the one process group instance of this process, the network interfaces, the host group,
// security contexts and the varnholdex enrichment. The OS information module keeps what it read
// at init and the results of its platform detections, and hands them to buildOsiInformation
// at each period. Every part comes from the given message allocator; a refused allocation
// throws OutOfMessageBuffersException and gives back every part built so far.

#include <agent/communication/Message.h>

#include <osapi/info/NetworkInterface.h>
#include <osapi/info/SystemMemory.h>

#include <topology/OsiInformation.pb-c.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

struct ProcessGroupIdResult;

namespace agent {
class IAgentModule;
}

namespace virtualization::cloud {
struct CLOUD_DATA;
}
namespace virtualization::hypervisor {
struct HYPERVISOR_DATA;
}
namespace virtualization::paas {
struct PAAS_VENDOR_DATA;
}

namespace agent::module {

/// What the module reads about the host once, at init; unchanged afterwards.
struct OsiHostReadings {
    /// The agent's detected host name; empty: not sent.
    std::string osInstanceName;
    /// Distribution description, " (kernel ", kernel release, ")".
    std::string osVersion = "Unknown";
    /// 0: not read, not sent.
    std::uint32_t cpuCores = 0;
    std::uint32_t logicalCpuCores = 0;
    /// protocols.global.BITNESS; 0 (unknown): not sent.
    std::int32_t osBitness = 0;
    /// The /proc memory tables; absent when they could not be read. Each build derives the
    /// physical memory total from them.
    std::optional<osapi::info::SystemMemory> systemMemory;
    /// The interfaces by name, read with the agent's filter rules.
    std::map<std::string, osapi::info::NetworkInterface> networkInterfaces;
};

/// The process group instance as the process-group result describes it. The texts point into
/// the result (null: absent or empty).
struct OsiProcessBlock {
    const ::ProcessGroupIdResult* result = nullptr;
    /// protocols.global.ProcessType of the result's process-group type; 0 for none.
    std::int32_t processType = 0;
    const char* processGroupName = nullptr;
    const char* nodeName = nullptr;
    const char* javaMainClass = nullptr;
    const char* environmentId = nullptr;
    const char* cloudFoundryAppName = nullptr;
    const char* kubernetesFullPodName = nullptr;

    /// Read from the result (null: an empty block).
    static OsiProcessBlock fromResult(const ::ProcessGroupIdResult* result) noexcept;
};

/// The platform detections that have a result at this build; null: not ready, failed or
/// nothing detected. The cloud record only when the cloud detection status is Finished.
struct OsiPlatformResults {
    const virtualization::cloud::CLOUD_DATA* cloud = nullptr;
    const virtualization::hypervisor::HYPERVISOR_DATA* hypervisor = nullptr;
    const virtualization::paas::PAAS_VENDOR_DATA* paas = nullptr;
    /// The PaaS record's volatility flags, when the PaaS detection has a result.
    struct Volatility {
        bool hostVolatile = false;
        bool processVolatile = false;
    };
    std::optional<Volatility> paasVolatility;
};

/// One build's inputs. The readiness checks live in buildOsiInformation: a null agent (the
/// module is not initialised) or a cluster clock without time gives no message.
struct OsiBuildInput {
    IAgentModule* agent = nullptr;
    const OsiHostReadings* host = nullptr;
    const OsiProcessBlock* process = nullptr;
    OsiPlatformResults platform;
    /// The module's hourly identity-metadata gate let this message through.
    bool withIdMetadata = false;
};

using OsiInformationMessage =
    communication::Message<Topology__OsiInformation, topology__osi_information__init>;
using OsiInformationPointer = communication::UnpackedMessagePointer<Topology__OsiInformation>;

/// Texts longer than this are sent whole after a warning (one per call site and thread every
/// 12 hours).
inline constexpr std::size_t OSI_TEXT_WARNING_LIMIT = 32512;

/// The message, or null when there is nothing to send yet: no agent, or cluster time not
/// known (logged at fine level). Throws OutOfMessageBuffersException when the allocator refuses.
OsiInformationPointer buildOsiInformation(communication::MessageAllocator& allocator,
                                          const OsiBuildInput& input);

} // namespace agent::module
