#pragma once

#include <agent/IClusterTimeContainer.h>
#include <agent/multiprocess/SlotSequence.h>

#include <atomic>
#include <cstdint>

namespace agent::multiprocess {

class SharedMemoryManager;

/// The cluster time reference of a process group: the named object
/// "SharedClusterTimeContainer" of the group's segment, so that every process projects through
/// the same pair. Every time stamp of every process reads it, and a process may die anywhere:
/// the pair is kept in the two slots of a SlotSequence, whose readers write nothing shared and
/// whose writers take a dead writer's place over.
class SharedClusterTimeContainer final : public IClusterTimeContainer {
public:
    static constexpr const char* OBJECT_NAME = "SharedClusterTimeContainer";

    /// The shared record. A new one holds no reference (both pairs 0).
    struct S {
        struct Pair {
            std::atomic<std::int64_t> localTime{0};
            std::atomic<std::int64_t> clusterTime{0};
        };
        SlotSequence slots;
        Pair pairs[2];
    };

    /// Finds or creates the shared record; throws what the segment throws. `insideSection`
    /// (tests) is called inside every read and write.
    explicit SharedClusterTimeContainer(SharedMemoryManager& memory,
                                        RecordSectionHook insideSection = nullptr);
    SharedClusterTimeContainer(const SharedClusterTimeContainer&) = delete;
    SharedClusterTimeContainer& operator=(const SharedClusterTimeContainer&) = delete;

    bool hasReference() const override { return getReference().clusterTime != 0; }
    /// Throws std::runtime_error, storing nothing, when another writer has held the record
    /// past its bound (it is alive but stopped, and writing beside it would tear the pair).
    void setReference(std::int64_t localTime, std::int64_t clusterTime) override;
    Reference getReference() const override;

private:
    S* m_record;
    RecordSectionHook m_insideSection;
};

} // namespace agent::multiprocess
