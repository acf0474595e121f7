#pragma once

#include <agent/IClusterRuntimeInfoContainer.h>
#include <agent/multiprocess/SlotSequence.h>

#include <atomic>
#include <cstdint>

namespace agent::multiprocess {

class SharedMemoryManager;

/// The cluster runtime information of a process group: the named object
/// "SharedClusterRuntimeInfoContainer" of the group's segment, which every process finds by
/// name. It holds at most 256 server ids and no live-debugging endpoints. Every path start of
/// every process copies the ids, and a process may die anywhere: ids and exponent are kept in
/// the two slots of a SlotSequence, whose readers write nothing shared and whose writers take a
/// dead writer's place over. The cluster id is one atomic word of its own.
class SharedClusterRuntimeInfoContainer final : public IClusterRuntimeInfoContainer {
public:
    static constexpr std::size_t MAX_SERVER_IDS = 256;
    static constexpr const char* OBJECT_NAME = "SharedClusterRuntimeInfoContainer";

    /// The shared record: cluster id -1, exponent 15 and no ids when created.
    struct S {
        struct Slot {
            std::atomic<std::int32_t> count{0};
            std::atomic<std::int32_t> exponent{15};
            std::atomic<std::int32_t> serverIds[MAX_SERVER_IDS]{};
        };
        SlotSequence slots;
        std::atomic<std::int32_t> clusterId{-1};
        Slot info[2];
    };

    /// Finds or creates the shared record; throws what the segment throws. `insideSection`
    /// (tests) is called inside every read and write.
    explicit SharedClusterRuntimeInfoContainer(SharedMemoryManager& memory,
                                               RecordSectionHook insideSection = nullptr);
    SharedClusterRuntimeInfoContainer(const SharedClusterRuntimeInfoContainer&) = delete;
    SharedClusterRuntimeInfoContainer& operator=(const SharedClusterRuntimeInfoContainer&) = delete;

    /// Truncated when more than 256 ids were given (the first 256 are kept). Throws
    /// std::runtime_error, storing nothing, when another writer has held the record past its
    /// bound (it is alive but stopped, and writing beside it would tear the list).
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
    /// Copies at most `capacity` ids of one write into `out` (a repeat overwrites them); the
    /// stored count (negative for a damaged record) and exponent.
    std::pair<std::int32_t, std::int32_t> copy(std::int32_t* out, std::size_t capacity) const;

    S* m_record;
    RecordSectionHook m_insideSection;
};

} // namespace agent::multiprocess
