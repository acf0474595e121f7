#pragma once

#include <agent/AgentVersion.h>
#include <agent/communication/AgentId64.h>
#include <id/Ids.h>
#include <util/IRuntime.h>

#include <cstdint>
#include <string>

namespace osapi {
class IClock;
class ICurrentThreadCpuTime;
} // namespace osapi

namespace util {
class IClockProvider;
class ISelfMonitoring;
} // namespace util

namespace agent::communication {

/// What a sender to the server needs of its host: identity, clocks and credentials. The agent
/// implements it, and so does the minimal agent of the stand-alone configuration request.
class ICommunication : public util::IRuntime {
public:
    virtual osapi::IClock* getTimeProvider() = 0;
    virtual osapi::ICurrentThreadCpuTime* getCurrentThreadCpuTime() = 0;
    /// Null when there is no self-monitoring.
    virtual util::ISelfMonitoring* tryGetSelfMonitoring() = 0;
    virtual AgentId64 getAgentId() const = 0;
    virtual std::int32_t getTenantId() const = 0;
    virtual std::string getTenant() const = 0;
    virtual std::string getTenantToken() const = 0;
    virtual id::ClusterId getClusterId() const = 0;
    virtual util::IClockProvider* getClockProvider() = 0;
    virtual std::int32_t getCcsid() const = 0;
    virtual std::string getHostName() const = 0;
    virtual AgentVersion getAgentVersion() const = 0;
    virtual std::uint64_t getCommunicationOsiId() const = 0;
    /// The value of the Authorization header of requests to the server; a secret.
    virtual std::string getAuthorizationHeader() const = 0;
    /// Whether the agent talks the server protocol (else it exports spans or stays silent).
    virtual bool usesSorbanixProtocol() const = 0;

protected:
    ICommunication() = default;
    ICommunication(const ICommunication&) = default;
    ICommunication& operator=(const ICommunication&) = default;
};

} // namespace agent::communication
