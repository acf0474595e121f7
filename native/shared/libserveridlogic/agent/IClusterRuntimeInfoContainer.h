#pragma once

#include <id/Ids.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace agent {

/// Endpoints by priority: each endpoint is the list of its URI texts, in message order.
using PrioritizedEndpoints = std::map<std::int32_t, std::vector<std::vector<std::string>>>;

/// The cluster's runtime information (server ids, cluster id, the size exponent of the
/// virtual-server table, the live-debugging endpoints), kept by the agent core and shared by
/// the processes of a forking server. Implementations do their own locking; a new container
/// holds cluster id -1, exponent 15 and nothing else.
class IClusterRuntimeInfoContainer {
public:
    enum class SetInfoResult { Stored = 0, Truncated = 1 };

    struct Info {
        std::vector<std::int32_t> serverIds;
        std::int32_t virtualServerArraySizeExponent = 0;
    };

    virtual ~IClusterRuntimeInfoContainer() = default;

    /// Truncated when the container could not keep every server id.
    virtual SetInfoResult setInfo(const std::vector<std::int32_t>& serverIds,
                                  id::ClusterId clusterId,
                                  std::int32_t virtualServerArraySizeExponent) = 0;
    virtual Info getInfo() const = 0;
    virtual std::vector<std::int32_t> getServerIds() const { return getInfo().serverIds; }
    /// Copies the first `capacity` server ids into `out` without allocating (every path start
    /// reads them); the number of ids the container holds, which may exceed `capacity`.
    virtual std::size_t copyServerIds(std::int32_t* out, std::size_t capacity) const
    {
        const std::vector<std::int32_t> ids = getServerIds();
        std::copy_n(ids.begin(), std::min(capacity, ids.size()), out);
        return ids.size();
    }
    virtual PrioritizedEndpoints getLiveDebuggingEndpoints() const = 0;
    virtual void setLiveDebuggingEndpoints(PrioritizedEndpoints endpoints) = 0;
    virtual id::ClusterId getClusterId() const = 0;
};

} // namespace agent
