#include <correlation/sampling/PathAnalyzer.h>

#include <correlation/Correlation.h>
#include <correlation/LoggingFacilities.h>
#include <correlation/attachments/AttachmentKindTable.h>
#include <correlation/attachments/CallAttachments.h>
#include <correlation/attachments/RemoteCallAttachment.h>
#include <correlation/attachments/RmiAndThriftAttachments.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>
#include <correlation/sampling/WebRequestKeyBuilder.h>
#include <correlation/subpath/HashCombine.h>
#include <correlation/subpath/SubPath.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>

namespace correlation::sampling {

namespace analyzer {

/// A key of the hash alone: no rule, factor or behaviour.
SamplingKey plainKey(std::uint64_t hash) noexcept
{
    SamplingKey key;
    key.hash = hash;
    return key;
}

bool naming(const Correlation& correlation)
{
    return correlation.debugFlags().logAdaptiveSampling.get();
}

/// Notifies the controller; the name is made (and passed) only while naming is on.
template <typename MakeName>
NotifyResult notify(Correlation& correlation, const PathAnalyzerContext& context,
                    const SamplingKey& key, AnalyzerType type, MakeName&& makeName)
{
    UTIL_ASSERT_TEXT(context.controller != nullptr, "controller!=nullptr");
    if (!naming(correlation)) {
        return context.controller->notify(correlation, key, type, nullptr);
    }
    const std::string name = makeName();
    return context.controller->notify(correlation, key, type, name.c_str());
}

/// The name of a URL key: the matched rule's description, else "Resource" for the resource key,
/// else the request's own text.
std::string urlKeyName(const Correlation& correlation, const SamplingKey& key,
                       const std::string& requestText)
{
    if (key.ruleKind == SamplingKey::URL_RULE) {
        const SamplingUrlMatcher* urlMatcher = correlation.getUrlMatcher();
        UTIL_ASSERT_TEXT(urlMatcher != nullptr, "urlMatcher!=nullptr");
        std::string described = urlMatcher->describeRule(key);
        if (!described.empty()) {
            return described;
        }
    }
    if (const std::optional<std::string_view> resource = getResourceName(key.hash)) {
        return std::string(*resource);
    }
    return requestText;
}

/// The incoming or outgoing web request of a context: its URL key, named by the matched rule,
/// "Resource" or the request's own text.
template <typename Request, typename RequestText>
NotifyResult analyzeRequest(Correlation& correlation, const PathAnalyzerContext& context,
                            AnalyzerType type, RequestText&& requestText)
{
    auto* request = dynamic_cast<Request*>(context.attachment);
    if (request == nullptr) {
        return {};
    }
    AttachmentLockGuard lock(request);
    const SamplingKey key = request->getSamplingKey(correlation);
    if (key.hash == SamplingKey::INVALID_HASH) {
        return {};
    }
    return notify(correlation, context, key, type,
                  [&] { return urlKeyName(correlation, key, requestText(*request)); });
}

} // namespace analyzer

NotifyResult GenericAnalyzerTask::analyze(Correlation& correlation,
                                          const PathAnalyzerContext& context, AnalyzerType type)
{
    Attachment* attachment = context.attachment;
    UTIL_ASSERT_TEXT(attachment != nullptr, "attachment!=nullptr");
    AttachmentLockGuard lock(attachment);
    const SamplingKey key = attachment->getSamplingKey(correlation);
    if (key.hash == SamplingKey::INVALID_HASH) {
        return {};
    }
    return analyzer::notify(correlation, context, key, type, [&] {
        return fmt::format("{} {}", attachment->getName(), attachment->toString());
    });
}

NotifyResult WebRequestAnalyzerTask::analyze(Correlation& correlation,
                                             const PathAnalyzerContext& context)
{
    UTIL_ASSERT_TEXT(context.attachment != nullptr, "context.attachment!=nullptr");
    return analyzer::analyzeRequest<WebRequestAttachment>(
        correlation, context, AnalyzerType::WebRequest,
        [](const WebRequestAttachment& request) { return request.toUriMethodString(); });
}

NotifyResult ClientWebRequestAnalyzerTask::analyze(Correlation& correlation,
                                                   const PathAnalyzerContext& context)
{
    UTIL_ASSERT_TEXT(context.attachment != nullptr, "context.attachment!=__null");
    return analyzer::analyzeRequest<ClientWebRequestAttachment>(
        correlation, context, AnalyzerType::ClientWebRequest,
        [](const ClientWebRequestAttachment& request) { return request.toUriMethodString(); });
}

NotifyResult RmiServiceAnalyzerTask::analyze(Correlation& correlation,
                                             const PathAnalyzerContext& context)
{
    UTIL_ASSERT_TEXT(context.attachment != nullptr, "context.attachment!=__null");
    auto* rmi = dynamic_cast<RmiServerAttachment*>(context.attachment);
    if (rmi == nullptr) {
        return {};
    }
    AttachmentLockGuard lock(rmi);
    const SamplingKey own = rmi->getSamplingKey(correlation);
    if (own.hash == SamplingKey::INVALID_HASH || context.methodId == 0) {
        return {};
    }
    const SamplingKey key = analyzer::plainKey(hash::combine(own.hash, context.methodId));
    return analyzer::notify(correlation, context, key, AnalyzerType::Rmi, [&] {
        return fmt::format("RmiServerAttachment {} {}", rmi->toString(),
                           correlation.getMethodNameString(context.methodId));
    });
}

NotifyResult RpcAnalyzerTask::analyze(Correlation& correlation, const PathAnalyzerContext& context)
{
    UTIL_ASSERT_TEXT(context.attachment != nullptr, "context.attachment!=nullptr");
    auto* call = dynamic_cast<RemoteCallServerAttachment*>(context.attachment);
    if (call == nullptr) {
        return {};
    }
    AttachmentLockGuard lock(call);
    const SamplingKey key = call->getSamplingKey(correlation);
    if (key.hash == SamplingKey::INVALID_HASH) {
        return {};
    }
    return analyzer::notify(correlation, context, key, AnalyzerType::RemoteCall, [&] {
        if (key.ruleKind == SamplingKey::RPC_RULE) {
            const SamplingRpcMatcher* rpcMatcher = correlation.getRpcMatcher();
            UTIL_ASSERT_TEXT(rpcMatcher != nullptr, "rpcMatcher!=nullptr");
            std::string described = rpcMatcher->describeRule(key);
            if (!described.empty()) {
                return described;
            }
        }
        return call->toSamplingKeyString();
    });
}

NotifyResult CustomServiceAnalyzerTask::analyze(Correlation& correlation,
                                                const PathAnalyzerContext& context)
{
    UTIL_ASSERT_TEXT(context.attachmentId == PathAnalyzerContext::ATTACHMENT_CUSTOMSERVICE_ID,
                     "context.attachmentId==ATTACHMENT_CUSTOMSERVICE_ID");
    Attachment* service = context.attachment;
    AttachmentLockGuard lock;
    std::uint64_t hash =
        context.customServiceId ? context.customServiceId->getHash() : SamplingKey::INVALID_HASH;
    if (hash == SamplingKey::INVALID_HASH) {
        UTIL_ASSERT_TEXT(service != nullptr, "csa!=nullptr");
        lock.lock(service);
        hash = service->getSamplingKey(correlation).hash;
    } else if (service != nullptr) {
        lock.lock(service);
    }
    if (context.methodId == 0) {
        return {};
    }
    const SamplingKey key = analyzer::plainKey(hash::combine(hash, context.methodId));
    return analyzer::notify(correlation, context, key, AnalyzerType::CustomService, [&] {
        const std::string method = correlation.getMethodNameString(context.methodId);
        if (service != nullptr) {
            return fmt::format("CustomServiceAttachment {} {}", service->toString(), method);
        }
        return fmt::format("CustomService(serviceid='{}') {}",
                           context.customServiceId
                               ? logging::getEscapedText(context.customServiceId->text())
                               : std::string("<none>"),
                           method);
    });
}

NotifyResult MethodOnlyAnalyzerTask::analyze(Correlation& correlation,
                                             const PathAnalyzerContext& context)
{
    return analyzer::notify(correlation, context, analyzer::plainKey(context.methodId),
                            AnalyzerType::MethodOnly,
                            [&] { return correlation.getMethodNameString(context.methodId); });
}

NotifyResult PathAnalyzer::dispatch(Correlation& correlation, const PathAnalyzerContext& context)
{
    if (context.attachment == nullptr &&
        context.attachmentId == PathAnalyzerContext::NO_ATTACHMENT) {
        return MethodOnlyAnalyzerTask::analyze(correlation, context);
    }
    namespace type = attachmenttype;
    switch (context.attachmentId) {
    case type::WEB_REQUEST:
        return WebRequestAnalyzerTask::analyze(correlation, context);
    case type::CLIENT_WEB_REQUEST:
        return ClientWebRequestAnalyzerTask::analyze(correlation, context);
    case type::WEBSERVICE_CLIENT:
    case type::WEBSERVICE_SERVER:
        return GenericAnalyzerTask::analyze(correlation, context, AnalyzerType::WebService);
    case type::MESSAGING_CLIENT:
    case type::MESSAGING_SERVER:
        return GenericAnalyzerTask::analyze(correlation, context, AnalyzerType::MessagingService);
    case type::CUSTOM_SERVICE:
        return CustomServiceAnalyzerTask::analyze(correlation, context);
    case type::RMI_SERVER:
        return RmiServiceAnalyzerTask::analyze(correlation, context);
    case type::THRIFT_CLIENT:
    case type::THRIFT_SERVER:
        return GenericAnalyzerTask::analyze(correlation, context, AnalyzerType::Thrift);
    case type::REMOTE_CALL_CLIENT:
        return GenericAnalyzerTask::analyze(correlation, context, AnalyzerType::RemoteCall);
    case type::REMOTE_CALL_SERVER:
        return correlation.hasRpcMatcherRules()
                   ? RpcAnalyzerTask::analyze(correlation, context)
                   : MethodOnlyAnalyzerTask::analyze(correlation, context);
    case type::AWS_LAMBDA_SERVICE:
    case type::AWS_LAMBDA_CLIENT:
        return GenericAnalyzerTask::analyze(correlation, context, AnalyzerType::AwsLambda);
    case type::AKKA_INCOMING:
        return GenericAnalyzerTask::analyze(correlation, context, AnalyzerType::Akka);
    case type::AZURE_FUNCTIONS_SERVICE:
        return GenericAnalyzerTask::analyze(correlation, context, AnalyzerType::AzureFunctions);
    default:
        return {};
    }
}

NotifyResult PathAnalyzer::analyze(Correlation& correlation,
                                   const PathAnalyzerContext& context) const
{
    try {
        return dispatch(correlation, context);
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

} // namespace correlation::sampling
