#pragma once

#include <correlation/MethodNodeParameter.h>

namespace correlation::sampling {

/// Adaptive sampling at the first method node of a path: the path analyzer derives the path's
/// sampling key, the controller of the path's sub-agent answers with the entry that decides it,
/// and the path becomes ignored or takes the entry's exponent and capture reason.
class FirstNodeSampler final : public IFirstNodeSampler {
public:
    void sampleFirstNode(Correlation& correlation, SubPath& path, MethodId methodId) override;
};

} // namespace correlation::sampling
