#pragma once

#include <agent/communication/AgentId64.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace util {
class Log;
}

namespace agent::supportalert {

class ISupportAlertBuilderFactory;

/// Writes a support alert "vulnerableFunctionProblem:" per problem of the vulnerable-function
/// handling, at most the current value of the limit
/// ("optionVulnerableFunctionMaximumNumberOfSupportAlertsNative") per sender (refused attempts
/// count too).
class VulnerableFunctionSupportAlertSender {
public:
    VulnerableFunctionSupportAlertSender(std::shared_ptr<ISupportAlertBuilderFactory> factory,
                                         util::RuntimeProperty<int> limit, util::Log* log,
                                         std::shared_ptr<communication::AgentId64> agentId,
                                         std::uint64_t processGroupId);

    /// Never throws; every failure ends in a warning.
    void send(util::Log* callerLog, const std::string& message);

private:
    std::shared_ptr<ISupportAlertBuilderFactory> m_factory;
    util::Log* m_log;
    std::atomic<std::int32_t> m_attempts{0};
    util::RuntimeProperty<int> m_limit;
    std::shared_ptr<communication::AgentId64> m_agentId;
    std::uint64_t m_processGroupId;
};

} // namespace agent::supportalert
