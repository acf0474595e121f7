#pragma once

#include <agent/communication/AgentId64.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agent::supportalert {

/// The summary block of a support alert, as formatSupportAlertSummary writes it.
struct SupportAlertSummary {
    /// 0 adds the Java runtime lines; the Python software-component reporter uses 4.
    std::int32_t technology = 0;
    std::shared_ptr<communication::AgentId64> agentId;
    /// 0 when unknown.
    std::uint64_t processGroupId = 0;
    std::int32_t javaVersion = 0;
    std::string javaRuntimeVersion;
    std::string javaVendor;
    std::string jvmName;
    std::string jvmVersion;
    std::string jvmInfo;
    std::string reportingClass;
    std::string message;
    std::vector<std::pair<std::string, std::string>> properties;
};

/// The lines of the summary, each ending with a line feed: reportingClass, the Java lines
/// (technology 0), platformInfo, binaryBitness, agentId and processGroupID (when not 0),
/// message, then the properties as "key: value".
std::string formatSupportAlertSummary(const SupportAlertSummary& summary);

} // namespace agent::supportalert
