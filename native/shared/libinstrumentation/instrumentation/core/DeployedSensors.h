#pragma once

#include <agent/communication/Message.h>
#include <agent/communication/MessageContext.h>
#include <instrumentation/core/IDeployedSensors.h>
#include <util/SpinLock.h>
#include <util/StringStore16.h>

#include <protocols/messages/deployedsensors/DeployedSensorsRequest.pb-c.h>
#include <protocols/messages/deployedsensors/DeployedSensorsResponse.pb-c.h>

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace instrumentation::core {

class IMethodRegistry;

using DeployedSensorsRequestMessage = agent::communication::Message<
    Protocols__Messages__Deployedsensors__DeployedSensorsRequest,
    protocols__messages__deployedsensors__deployed_sensors_request__init>;

/// The instrumented methods of the process with the names of their sensors, for the server's
/// deployed-sensors request. One lock guards everything; while a reply is built it is held
/// across the method registry's lookups (lock order: this, then the registry's map lock).
class DeployedSensors final : private boost::noncopyable, public IDeployedSensors {
public:
    /// Methods a reply lists at most, without and with the embedded string cache.
    static constexpr std::size_t MAX_METHODS = 5000;
    static constexpr std::size_t MAX_METHODS_USING_STRING_CACHE = 25000;

    DeployedSensors();
    ~DeployedSensors() override;

    /// Interns the names (ids in order of first appearance) and records them for the method
    /// unless the method is recorded already. The store holds 65535 names at most: one more
    /// fails its assertion, and the method is not recorded.
    void registerInstrumentedMethod(std::uint64_t methodId,
                                    const std::set<std::string>& sensorNames) override;

    bool isRegistered(std::uint64_t methodId);

    /// The reply: every recorded method the registry knows, with its metadata and sensor
    /// names, with the names in an embedded string cache when the request allows one; methods
    /// the registry does not know are left out. Beyond the limit the reply is cut and marked
    /// truncated. Every part comes from the allocator; the caller owns the result.
    /// OutOfMessageBuffersException when the allocator refuses, with nothing left allocated.
    Protocols__Messages__Deployedsensors__DeployedSensorsResponse* handleRequest(
        IMethodRegistry& registry,
        const agent::communication::MessageContext<DeployedSensorsRequestMessage>& request,
        agent::communication::MessageAllocator& allocator);

private:
    using Response = Protocols__Messages__Deployedsensors__DeployedSensorsResponse;

    // Fill the response with the listed methods, one form each; the caller holds the lock.
    // The result tells whether a further method was left out at the limit.
    bool buildResponse(IMethodRegistry& registry, Response& response,
                       agent::communication::MessageAllocator& allocator);
    bool buildResponseUsingStringCache(IMethodRegistry& registry, Response& response,
                                       agent::communication::MessageAllocator& allocator);

    util::SpinLock m_lock;
    util::StringStore16 m_sensorNames;
    std::unordered_map<std::uint64_t, std::vector<std::uint16_t>> m_methods;
};

} // namespace instrumentation::core
