#pragma once

#include <correlation/MethodNodeParameter.h>
#include <correlation/sampling/Entry.h>

namespace correlation::sampling {

class SamplingController;

/// Adaptive sampling at the first method node of a path: the path analyzer derives the path's
/// sampling key, the controller of the path's sub-agent answers with the entry that decides it,
/// and the path becomes ignored or takes the entry's exponent and capture reason.
class FirstNodeSampler final : public IFirstNodeSampler {
public:
    void sampleFirstNode(Correlation& correlation, SubPath& path, MethodId methodId) override;

    /// The controller's entry for the path's first node decides it: while no message of the
    /// path went out, an ignored entry ignores it, else the entry's countdown captures it (with
    /// at least the entry's exponent) or ignores it; the capture reason is the entry's.
    static void samplePath(Correlation& correlation, SubPath& path, MethodId methodId,
                           SamplingController& controller);
    /// Asks the path analyzer until one context decides: the staged web-request, client
    /// web-request and remote-call-server attachments (in this order), the custom service id,
    /// the other staged attachments in staging order, finally the method alone.
    static NotifyResult analyzeFirstNode(Correlation& correlation, SubPath& path,
                                         MethodId methodId, SamplingController& controller);
};

} // namespace correlation::sampling
