#pragma once

#include <correlation/node/Node.h>
#include <correlation/spanprotocol/SpanId.h>

#include <cstdint>

namespace correlation {

/// The input of method enter and exit.
struct MethodNodeParameter {
    /// The node's serial number; an exit must carry the number of the node it closes.
    SerialNo serialNo = 0;
    /// The node's flag word at enter (Node::setFlagWord); 0 at exit.
    std::uint32_t methodValue = 0;
    MethodId methodId = 0;
    /// Nanoseconds on the Correlation's clock; -1 now.
    std::int64_t time = -1;
    /// Thread CPU time; negative: measured here when CPU capture is on.
    std::int64_t cpuTime = -1;
    /// -1 none; at exit the difference to the entry's value counts as the node's idle time.
    std::int64_t referenceTime = -1;
    SpanId externalSpanId{};
    bool hasExternalSpanId = false;
    /// The mode of the node's measurement window: 1 counts its wall time as idle time.
    bool measurementMode = true;
    /// A link handle the caller holds for the node; 0 none.
    std::int64_t externalLinkHandle = 0;
};

/// The adaptive sampling decision at a path's first method node: may mark the path ignored.
class IFirstNodeSampler {
public:
    virtual ~IFirstNodeSampler() = default;
    /// Called at a method enter on a recorded path that has no open node and is not a local
    /// path; decides (and marks the path ignored) only where the sampling rules ask for it
    /// (adaptive exponent, active controller, root path or sub-path sampling, not sampled by
    /// the sensor).
    virtual void sampleFirstNode(Correlation& correlation, SubPath& path, MethodId methodId) = 0;
};

} // namespace correlation
