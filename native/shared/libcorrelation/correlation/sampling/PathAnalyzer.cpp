#include <correlation/sampling/PathAnalyzer.h>

#include <correlation/Correlation.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/subpath/HashCombine.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <exception>

namespace correlation::sampling {

namespace {

SamplingKey plainKey(std::uint64_t hash) noexcept
{
    SamplingKey key;
    key.hash = hash;
    return key;
}

} // namespace

NotifyResult PathAnalyzer::analyze(Correlation& correlation,
                                   const PathAnalyzerContext& context) const
{
    try {
        if (context.attachment == nullptr &&
            context.attachmentId == PathAnalyzerContext::NO_ATTACHMENT) {
            return analyzeMethodOnly(correlation, context);
        }
        if (context.attachmentId == PathAnalyzerContext::ATTACHMENT_CUSTOMSERVICE_ID) {
            return analyzeCustomService(correlation, context);
        }
        // Attachment kinds give their keys once attachments carry sampling keys; until then
        // their contexts decide nothing and the method-only question follows.
        return {};
    } catch (const std::exception& e) {
        if (correlation.shallLogWarning() &&
            util::Log::isLoggable(&correlation.log(), util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                &correlation.log(), util::Log::LEVEL_WARNING, "PathAnalyzer failed in {} with {}",
                context.subPath != nullptr ? context.subPath->getDebugString() : std::string(),
                e.what());
        }
        return {};
    }
}

NotifyResult PathAnalyzer::analyzeMethodOnly(Correlation& correlation,
                                             const PathAnalyzerContext& context) const
{
    UTIL_ASSERT_TEXT(context.controller != nullptr, "controller!=nullptr");
    std::string name;
    const bool named = correlation.debugFlags().logAdaptiveSampling.get();
    if (named) {
        name = std::to_string(context.methodId);
    }
    return context.controller->notify(correlation, plainKey(context.methodId),
                                      AnalyzerType::MethodOnly, named ? name.c_str() : nullptr);
}

NotifyResult PathAnalyzer::analyzeCustomService(Correlation& correlation,
                                                const PathAnalyzerContext& context) const
{
    UTIL_ASSERT_TEXT(context.controller != nullptr, "controller!=nullptr");
    const std::uint64_t serviceHash =
        context.customServiceId ? context.customServiceId->getHash() : SamplingKey::INVALID_HASH;
    // The custom-service attachment's own key joins with the attachments.
    if (serviceHash == SamplingKey::INVALID_HASH || context.methodId == 0) {
        return {};
    }
    const SamplingKey key = plainKey(hash::combine(serviceHash, context.methodId));
    std::string name;
    const bool named = correlation.debugFlags().logAdaptiveSampling.get();
    if (named) {
        name = "CustomService(serviceid='" + context.customServiceId->text() + "') " +
               std::to_string(context.methodId);
    }
    return context.controller->notify(correlation, key, AnalyzerType::CustomService,
                                      named ? name.c_str() : nullptr);
}

} // namespace correlation::sampling
