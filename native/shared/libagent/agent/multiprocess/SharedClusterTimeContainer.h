#pragma once

#include <agent/IClusterTimeContainer.h>

#include <cstdint>

namespace agent::multiprocess {

class SharedMemoryManager;

/// The cluster time reference of a process group: the named object
/// "SharedClusterTimeContainer" of the group's segment, so that every process projects through
/// the same pair. Both values are written and read under the record's reader/writer word.
class SharedClusterTimeContainer final : public IClusterTimeContainer {
public:
    static constexpr const char* OBJECT_NAME = "SharedClusterTimeContainer";

    /// The shared record; zero when the segment creates it.
    struct S {
        std::int32_t lock;
        std::int64_t localTime;
        std::int64_t clusterTime;
    };

    /// Finds or creates the shared record; throws what the segment throws.
    explicit SharedClusterTimeContainer(SharedMemoryManager& memory);
    SharedClusterTimeContainer(const SharedClusterTimeContainer&) = delete;
    SharedClusterTimeContainer& operator=(const SharedClusterTimeContainer&) = delete;

    bool hasReference() const override { return getReference().clusterTime != 0; }
    void setReference(std::int64_t localTime, std::int64_t clusterTime) override;
    Reference getReference() const override;

private:
    S* m_record;
};

} // namespace agent::multiprocess
