#include <correlation/sampling/FirstNodeSampler.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/PathAnalyzer.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <algorithm>

namespace correlation::sampling {

void FirstNodeSampler::sampleFirstNode(Correlation& correlation, SubPath& path, MethodId methodId)
{
    if (path.isIgnored() || path.isSensorSampled() ||
        (!path.isRoot() && !path.isSubPathSamplingEnabled())) {
        return;
    }
    SamplingController* controller = correlation.activeSamplingController(path);
    if (controller == nullptr) {
        return;
    }
    if (correlation.config().current().simulateIgnoringOfAllRootPaths) {
        path.setIgnored(true);
    }
    // The attachments staged for the first node give their keys once attachments carry
    // sampling keys; the method alone always gives one.
    PathAnalyzerContext context;
    context.subPath = &path;
    context.methodId = methodId;
    context.controller = controller;
    const NotifyResult result = correlation.pathAnalyzer().analyze(correlation, context);
    if (!result) {
        return;
    }
    Entry& entry = *result.entry;
    // A path the server already has messages of keeps the state they told it.
    if (!path.isSerialized()) {
        if (entry.isIgnored()) {
            path.setIgnored(true);
        } else if (entry.shouldSample(path.pathInfo())) {
            const auto exponent = static_cast<std::uint8_t>(entry.exponent());
            path.setMultiplicityExponent(std::max(path.multiplicityExponent(), exponent));
        } else {
            path.setIgnored(true);
        }
        path.setTraceCaptureReason(TraceCaptureReason::fromFlags(entry.captureReason()));
    }
    if (correlation.debugFlags().logAdaptiveSamplingMaxRootPaths.get() > 0) {
        controller->countSampled(result.hash, path.isIgnored());
    }
}

} // namespace correlation::sampling
