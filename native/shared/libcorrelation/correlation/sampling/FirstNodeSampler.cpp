#include <correlation/sampling/FirstNodeSampler.h>

#include <correlation/Correlation.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/sampling/PathAnalyzer.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

namespace correlation::sampling {

NotifyResult FirstNodeSampler::analyzeFirstNode(Correlation& correlation, SubPath& path,
                                                MethodId methodId, SamplingController& controller)
{
    PathAnalyzerContext context;
    context.subPath = &path;
    context.methodId = methodId;
    context.controller = &controller;
    const PathAnalyzer& analyzer = correlation.pathAnalyzer();
    const auto ask = [&](std::int32_t type, std::shared_ptr<Attachment> attachment) {
        PathAnalyzerContext question = context;
        question.attachmentId = type;
        question.attachment = attachment.get();
        question.attachmentReference = std::move(attachment);
        return analyzer.analyze(correlation, question);
    };

    // The entry kinds first, whatever their order among the staged attachments.
    static constexpr std::int32_t ENTRY_TYPES[] = {attachmenttype::WEB_REQUEST,
                                                   attachmenttype::CLIENT_WEB_REQUEST,
                                                   attachmenttype::REMOTE_CALL_SERVER};
    const auto staged = path.stagedAttachments();
    for (const std::int32_t type : ENTRY_TYPES) {
        const auto found = std::find_if(staged.begin(), staged.end(),
                                        [type](const auto& entry) { return entry.first == type; });
        if (found != staged.end()) {
            if (NotifyResult result = ask(type, found->second)) {
                return result;
            }
        }
    }
    if (std::optional<util::HashableString> serviceId = path.nextNodeCustomService()) {
        PathAnalyzerContext question = context;
        question.attachmentId = PathAnalyzerContext::ATTACHMENT_CUSTOMSERVICE_ID;
        question.customServiceId = std::move(serviceId);
        if (NotifyResult result = analyzer.analyze(correlation, question)) {
            return result;
        }
    }
    for (const auto& [type, attachment] : staged) {
        if (std::find(std::begin(ENTRY_TYPES), std::end(ENTRY_TYPES), type) !=
            std::end(ENTRY_TYPES)) {
            continue;
        }
        if (NotifyResult result = ask(type, attachment)) {
            return result;
        }
    }
    return analyzer.analyze(correlation, context);
}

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
    samplePath(correlation, path, methodId, *controller);
}

void FirstNodeSampler::samplePath(Correlation& correlation, SubPath& path, MethodId methodId,
                                  SamplingController& controller)
{
    const NotifyResult result = analyzeFirstNode(correlation, path, methodId, controller);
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
        controller.countSampled(result.hash, path.isIgnored());
    }
}

} // namespace correlation::sampling
