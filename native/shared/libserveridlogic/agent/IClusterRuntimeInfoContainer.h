#pragma once

#include <cstdint>
#include <vector>

namespace agent {

/// The cluster's runtime information (server ids, cluster id, the size exponent of the
/// virtual-server table), kept by the agent core and shared by the processes of a forking
/// server. Implementations do their own locking.
class IClusterRuntimeInfoContainer {
public:
    enum class SetInfoResult { UNCHANGED, CHANGED, FAILED };

    struct Info {
        std::vector<std::int32_t> serverIds;
        std::int32_t virtualServerArraySizeExponent = 0;
    };

    virtual ~IClusterRuntimeInfoContainer() = default;

    virtual SetInfoResult setInfo(const std::vector<std::int32_t>& serverIds,
                                  std::int64_t clusterId,
                                  std::int32_t virtualServerArraySizeExponent) = 0;
    virtual Info getInfo() const = 0;
    virtual std::vector<std::int32_t> getServerIds() const = 0;
};

} // namespace agent
