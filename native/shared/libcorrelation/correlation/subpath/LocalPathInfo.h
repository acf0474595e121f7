#pragma once

#include <correlation/spanprotocol/SpanId.h>
#include <correlation/subpath/LocalPathControlContext.h>

#include <cstdint>
#include <memory>

namespace correlation {

class SubPath;

/// What a local path knows of the main path and the local link it continues.
struct LocalPathInfo {
    SubPath* mainPath = nullptr;
    /// Taken from the main path's id source at registration ("localPId" in texts).
    std::int32_t localPathId = 0;
    std::uint16_t localLinkId = 0;
    std::uint16_t localLinkGeneration = 0;
    /// The link's creator ("Pid" in texts): 0 for the main path.
    std::int32_t parentLocalPathId = 0;
    SpanId parentSpanId{};
    bool hasParentSpanId = false;
    /// Filled when the link's creating node has an index (resolution).
    std::int64_t linkCreationTimestamp = 0;
    std::int32_t linkCreationSensorId = -1;
    std::int32_t parentNodeIndex = -1;
    bool sync = false;
    bool hasAutosensorData = false;
    bool resolved = false;
    /// Whether the path takes part in the current sending cycle.
    bool include = true;
    /// Made by the sending preparation for the path's entries.
    std::unique_ptr<LocalPathControlContext> controlContext;

    /// The control context; asserts that the sending preparation made it.
    LocalPathControlContext& getLocalPathControlContext();
    /// Makes the control context when missing and returns it.
    LocalPathControlContext& ensureLocalPathControlContext();
    /// Takes over the context the sending preparation made (asserts one is given); the one
    /// held before is freed.
    void assignLocalPathControlContext(std::unique_ptr<LocalPathControlContext> ctx);
};

} // namespace correlation
