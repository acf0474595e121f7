#include <correlation/AttachmentProcessingTask.h>

#include <correlation/Correlation.h>
#include <correlation/CorrelationStartupConfig.h>
#include <correlation/attachments/Attachment.h>
#include <correlation/attachments/AttachmentKinds.h>
#include <correlation/attachments/WebRequestAttachment.h>
#include <correlation/node/HostnameProcessing.h>
#include <correlation/node/Node.h>
#include <correlation/node/NodeProcessor.h>
#include <correlation/subpath/SubPath.h>

#include <agent/communication/IHostnameResolving.h>
#include <util/ForwardedHeaders.h>
#include <util/Log.h>

#include <arpa/inet.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>

namespace correlation {

namespace {

constexpr std::uint16_t CCSID_UTF8 = 1209;
constexpr std::uint16_t CCSID_ASCII = 367;

std::string asciiLower(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

bool sameAddresses(const util::IpContainer& a, const util::IpContainer& b)
{
    return a.addresses() == b.addresses();
}

// Runs one step of the walk; a failure is logged with the step's text and the walk goes on.
template <typename Step>
void runStep(Correlation& correlation, const NodeProcessingContext& context, const char* text,
             Step&& step)
{
    try {
        step();
    } catch (const std::exception& e) {
        if (context.path != nullptr) {
            correlation.logAttachmentProcessingFailure(text, *context.path, e);
        }
    }
}

} // namespace

void AttachmentProcessingTask::process(Correlation& correlation, std::vector<Node*>& nodes,
                                       const NodeProcessingContext& context)
{
    std::int32_t serviceCallAttributeBudget = SERVICE_CALL_ATTRIBUTE_BUDGET;
    const bool passResults = correlation.startupConfig().featureSwitches[2] &&
                             correlation.startupConfig().nodeAggregation;
    for (Node* node : nodes) {
        if (node == nullptr || node->done || node->unused) {
            continue;
        }
        // An aggregated node limits its attributes once its aggregation is finished.
        if (node->requestServiceCallAttributes &&
            (!node->aggregationHead || node->aggregationFinished)) {
            runStep(correlation, context, "Limiting SCAV entries failed",
                    [&] { node->limitServiceCallAttributes(serviceCallAttributeBudget); });
        }
        if (node->requestUplink) {
            runStep(correlation, context, "Processing UpLink Info failed",
                    [&] { node->processUplinkTags(correlation); });
        }
        if (node->hasHostnameOrUriWork()) {
            runStep(correlation, context, "Processing hostname & uri failed",
                    [&] { static_cast<void>(node->processHostnameAndUri(correlation, context)); });
        }
        // In span mode the host-name attributes go to the span here; otherwise the span-attribute
        // task collects them (Correlation::processSpanAttributes).
        if (correlation.isSpanProtocol() && correlation.config().current().spanAttributes.get() &&
            node->hasHostnameItems()) {
            runStep(correlation, context, "Collecting hostname attributes failed",
                    [&] { node->collectResolvedSpanAttributes(correlation); });
        }
        const std::shared_ptr<Attachment> attachment =
            node->getAttachment(attachmenttype::WEB_REQUEST);
        auto* request = dynamic_cast<WebRequestAttachment*>(attachment.get());
        if (request != nullptr) {
            AttachmentLockGuard lock(attachment.get());
            processWebRequest(correlation, *node, *request, context);
        }
        if (passResults && node->attachmentResultPending && !node->aggregationHead &&
            !node->aggregationFinished) {
            node->passAttachmentResult(correlation);
        }
    }
}

void AttachmentProcessingTask::processWebRequest(Correlation& correlation, Node& node,
                                                 WebRequestAttachment& request,
                                                 const NodeProcessingContext& context)
{
    runStep(correlation, context, "Setting of global applicationId failed", [&] {
        ApplicationIdState state;
        state.applicationId = request.applicationId();
        state.nodeRequestsApplicationId = node.requestApplicationId;
        state.methodNode = node.type == Node::Method;
        state.methodNodeValue = static_cast<std::int32_t>(node.flagWord());
        if (needsDefaultApplicationId(state)) {
            request.setApplicationId(correlation.createHashableString(
                CCSID_UTF8, m_defaultApplicationId.data(), m_defaultApplicationId.size()));
        }
    });
    // Without a virtual host, dynamic ports or a pod name no rule can change the name.
    const CorrelationStartupConfig& startup = correlation.startupConfig();
    const bool serverNameRules = !startup.virtualHostName.empty() || startup.ignoreDynamicPorts ||
                                 !correlation.podName().empty();
    if (context.processServerNames && serverNameRules) {
        runStep(correlation, context, "Processing of servername failed", [&] {
            util::HashableString name;
            if (!request.getServerName(name) || name.empty()) {
                return; // none, or only a string-cache key
            }
            agent::communication::IHostnameResolving* resolving = correlation.hostnameResolving();
            ServerNameSettings settings;
            settings.virtualHostName = startup.virtualHostName;
            settings.ignoreDynamicPorts = startup.ignoreDynamicPorts;
            settings.podName = correlation.podName();
            if (resolving != nullptr) {
                settings.isLocalHost = [resolving](std::string_view host) {
                    return resolving->isLocalhost(
                        basics::string::EncodedStringView(host, CCSID_UTF8), true);
                };
            }
            const std::optional<ServerName> changed =
                processServerName(name.bytes(), name.ccsid(), settings);
            if (changed) {
                request.setServerName(correlation.createHashableString(
                    changed->ccsid, changed->text.data(), changed->text.size()));
            }
        });
    }
    runStep(correlation, context, "Processing of x-forward-for-header failed", [&] {
        // Read in place: the attachment is locked, and a request without forwarding headers
        // (nearly all) needs no list at all.
        const util::HashableString* remote = request.remoteAddress();
        if (remote == nullptr || remote->empty()) {
            return;
        }
        const std::span<const util::HashableString> forwarded = request.forwardedFor();
        boost::container::small_vector<basics::string::EncodedStringView, 2> views;
        for (const util::HashableString& header : forwarded) {
            views.emplace_back(header.encodedString());
        }
        ForwardedAddresses addresses = processForwardedAddresses(
            basics::string::EncodedStringView(remote->encodedString()), views, correlation.log());
        if (addresses.remoteAddress) {
            request.setRemoteAddressContainer(std::move(*addresses.remoteAddress));
        }
        if (addresses.clientChain) {
            request.setProxyAddresses(std::move(*addresses.clientChain));
        }
    });
}

AttachmentProcessingTask::AttachmentProcessingTask(const CorrelationStartupConfig& startup)
    : m_applyDefaultApplicationId(!startup.defaultApplicationId.empty()),
      m_defaultApplicationId(startup.defaultApplicationId),
      m_emptyApplicationIdHash(util::HashableString::hashBytes("", 0, CCSID_UTF8))
{
}

bool AttachmentProcessingTask::isIpAddress(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string text(host);
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::optional<AttachmentProcessingTask::ServerName>
AttachmentProcessingTask::processServerName(std::string_view serverName, std::uint16_t ccsid,
                                            const ServerNameSettings& settings)
{
    std::string_view host = serverName;
    std::string_view port;
    const std::size_t colon = serverName.rfind(':');
    if (colon != std::string_view::npos &&
        (serverName.find(':') == colon || (colon > 0 && serverName[colon - 1] == ']'))) {
        host = serverName.substr(0, colon);
        port = serverName.substr(colon);
    }
    const std::string lowerHost = asciiLower(host);

    if (!settings.virtualHostName.empty()) {
        const bool local = settings.isLocalHost && settings.isLocalHost(lowerHost);
        if (local || host.empty() || lowerHost == "default-host") {
            const std::string virtualHost(settings.virtualHostName);
            if (!port.empty() && settings.ignoreDynamicPorts) {
                return ServerName{virtualHost + ":*", CCSID_UTF8};
            }
            if (!port.empty()) {
                return ServerName{virtualHost + std::string(port), ccsid};
            }
            return ServerName{virtualHost, CCSID_UTF8};
        }
    }
    if (settings.ignoreDynamicPorts && !port.empty()) {
        return ServerName{std::string(host) + ":*", ccsid};
    }
    if (!settings.podName.empty()) {
        if (lowerHost == "localhost" || lowerHost.find("/localhost") != std::string::npos ||
            isIpAddress(lowerHost)) {
            return ServerName{std::string(settings.podName), CCSID_ASCII};
        }
    }
    return std::nullopt;
}

AttachmentProcessingTask::ForwardedAddresses AttachmentProcessingTask::processForwardedAddresses(
    const basics::string::EncodedStringView& remoteAddress,
    std::span<const basics::string::EncodedStringView> forwardingHeaders, util::Log& log)
{
    ForwardedAddresses result;
    if (remoteAddress.bytes().empty()) {
        return result;
    }
    if (!util::parseHTTPHeaderFirstRemoteAddress(remoteAddress, result.remoteAddress.emplace())) {
        result.remoteAddress.reset();
        if (m_parseFailureThrottle.trigger() &&
            util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                    "AttachmentProcessingTask::processXForwardForHeaders: "
                                    "parseHTTPHeaderRemoteAddress failed for '{}'.",
                                    remoteAddress.bytes());
        }
        return result;
    }

    std::vector<util::IpContainer> chain;
    std::vector<util::IpContainer> elements;
    for (const basics::string::EncodedStringView& header : forwardingHeaders) {
        if (header.bytes().find('=') == std::string_view::npos) {
            if (!util::parseHTTPHeaderRemoteAddress(header, elements)) {
                return result;
            }
        } else if (!util::parseHTTPHeaderForwarded(header, elements)) {
            if (m_parseFailureThrottle.trigger() &&
                util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                        "AttachmentProcessingTask::processXForwardForHeaders: "
                                        "parseHTTPHeaderForwarded failed for '{}'",
                                        header.bytes());
            }
            return result;
        }
        // The parsers replace their output: one header's elements at a time.
        std::move(elements.begin(), elements.end(), std::back_inserter(chain));
        elements.clear();
    }
    if (chain.empty()) {
        return result;
    }
    // The client's own entries lead the chain; what follows them are the hops to this server.
    const util::IpContainer first = chain.front();
    const auto firstHop = std::find_if_not(chain.begin(), chain.end(), [&](const auto& element) {
        return sameAddresses(element, first);
    });
    chain.erase(chain.begin(), firstHop);
    chain.push_back(*result.remoteAddress);
    result.clientChain = std::move(chain);
    return result;
}

bool AttachmentProcessingTask::needsDefaultApplicationId(
    const ApplicationIdState& state) const noexcept
{
    if (!m_applyDefaultApplicationId) {
        return false;
    }
    if (state.applicationId != nullptr) {
        return state.applicationId->getHash() == m_emptyApplicationIdHash ||
               state.applicationId->empty();
    }
    return state.nodeRequestsApplicationId && (!state.methodNode || state.methodNodeValue >= 0);
}

} // namespace correlation
