#pragma once

#include <agent/IClusterRuntimeInfoContainer.h>
#include <agent/serveridlogic/IRandomPicker.h>
#include <agent/serveridlogic/ServerIdLogicBrev.h>
#include <id/Ids.h>
#include <util/AtomicReadWriteLock.h>
#include <util/RuntimeProperty.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace util {
class RuntimeConfig;
}

namespace agent::serveridlogic {

/// Decides the server id of a path: from a server id or seed of an incoming tag, from the
/// TraceId through the virtual-server table, or at random among the cluster's servers.
///
/// A logic built without a container (the stand-ins of the tracing core's tests) knows no
/// servers: requested ids are taken as they are, and no TraceId names a server.
class ServerIdLogic {
public:
    using TraceIdBytes = ServerIdLogicBrev::TraceIdBytes;
    using SetInfoResult = IClusterRuntimeInfoContainer::SetInfoResult;

    ServerIdLogic();
    /// A null container throws util::IllegalArgumentException.
    ServerIdLogic(util::RuntimeConfig& runtimeConfig, IClusterRuntimeInfoContainer* container,
                  std::unique_ptr<IRandomPicker> randomPicker);
    virtual ~ServerIdLogic();
    ServerIdLogic(const ServerIdLogic&) = delete;
    ServerIdLogic& operator=(const ServerIdLogic&) = delete;

    /// Stores the cluster's information and rebuilds the table; a negative exponent throws
    /// util::IllegalArgumentException before anything is stored.
    SetInfoResult setClusterInfo(const std::vector<std::int32_t>& serverIds,
                                 id::ClusterId clusterId,
                                 std::int32_t virtualServerArraySizeExponent);
    /// Rebuilds the table from the container (after the cluster information changed).
    void refresh();

    /// The server id to use for one requested by the caller or carried by an incoming tag
    /// (a value below -1 is a seed); with a session text, an unknown id is fixed up.
    virtual std::int32_t mapServerId(std::int32_t serverId) const
    {
        return mapServerId(serverId, std::nullopt);
    }
    std::int32_t mapServerId(std::int32_t serverId,
                             std::optional<std::string_view> sessionText) const;
    /// The server that the table gives a TraceId; 0 when there is no table.
    virtual std::int32_t getServerIdForTraceId(const TraceIdBytes& traceId) const;
    /// The server id derived from a path's TraceId; 0 (any server) when none can be derived.
    virtual std::int32_t deriveServerIdFromTraceId(const TraceIdBytes& /*traceId*/) const
    {
        return 0;
    }
    /// A server id chosen at random among the known ones; 0 (any server) when none is known.
    virtual std::int32_t getRandomServerId() const;

    /// A copy of the current table (tests, diagnostics); null when there is none.
    std::unique_ptr<ServerIdLogicBrev> copyTable() const;

private:
    void rebuildLocked();

    util::RuntimeBooleanProperty m_enableForTraceId;
    util::RuntimeBooleanProperty m_enableForServerIdSeed;
    util::RuntimeBooleanProperty m_enableSessionHashFixup;
    util::RuntimeBooleanProperty m_enableRandomizedBizeventServerId;
    IClusterRuntimeInfoContainer* m_container = nullptr;
    std::unique_ptr<IRandomPicker> m_randomPicker;
    mutable util::AtomicReadWriteLock m_lock;
    std::unique_ptr<ServerIdLogicBrev> m_table;
};

} // namespace agent::serveridlogic
