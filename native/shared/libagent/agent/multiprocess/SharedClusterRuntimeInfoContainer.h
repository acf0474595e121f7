#pragma once

#include <agent/IClusterRuntimeInfoContainer.h>

#include <cstdint>

namespace agent::multiprocess {

class SharedMemoryManager;

/// The cluster runtime information of a process group: the named object
/// "SharedClusterRuntimeInfoContainer" of the group's segment, which every process finds by
/// name. It holds at most 256 server ids and no live-debugging endpoints.
class SharedClusterRuntimeInfoContainer final : public IClusterRuntimeInfoContainer {
public:
    static constexpr std::size_t MAX_SERVER_IDS = 256;
    static constexpr const char* OBJECT_NAME = "SharedClusterRuntimeInfoContainer";

    /// The shared record. The segment zero-fills a new one; the constructor that runs there
    /// sets cluster id -1 and exponent 15.
    struct S {
        S() noexcept : lock(0), count(0), serverIds{}, clusterId(-1), exponent(15) {}
        std::int32_t lock;
        std::int32_t count;
        std::int32_t serverIds[MAX_SERVER_IDS];
        std::int32_t clusterId;
        std::int32_t exponent;
    };

    /// Finds or creates the shared record; throws what the segment throws.
    explicit SharedClusterRuntimeInfoContainer(SharedMemoryManager& memory);
    SharedClusterRuntimeInfoContainer(const SharedClusterRuntimeInfoContainer&) = delete;
    SharedClusterRuntimeInfoContainer& operator=(const SharedClusterRuntimeInfoContainer&) = delete;

    /// Truncated when more than 256 ids were given (the first 256 are kept).
    SetInfoResult setInfo(const std::vector<std::int32_t>& serverIds, id::ClusterId clusterId,
                          std::int32_t virtualServerArraySizeExponent) override;
    /// std::out_of_range "SharedClusterRuntimeInfoContainer: count is negative" for a damaged
    /// record.
    Info getInfo() const override;
    std::size_t copyServerIds(std::int32_t* out, std::size_t capacity) const override;
    PrioritizedEndpoints getLiveDebuggingEndpoints() const override { return {}; }
    void setLiveDebuggingEndpoints(PrioritizedEndpoints) override {}
    id::ClusterId getClusterId() const override;

private:
    S* m_record;
};

} // namespace agent::multiprocess
