#pragma once

#include <util/HashableString.h>
#include <util/IpContainer.h>
#include <util/TimedTrigger.h>

#include <basics/string/EncodedString.h>
#include <basics/string/EncodedStringView.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class Log;
}

namespace correlation {

class Correlation;
class Node;
class WebRequestAttachment;
struct CorrelationStartupConfig;
struct NodeProcessingContext;

/// Fills in, on the sending thread, what a web request attachment did not know while the
/// request ran: the server name under the virtual-host and dynamic-port rules, the client
/// address chain from the forwarding headers, and the default application id. The rules are
/// kept apart from the node walk so that each can be checked on its own.
class AttachmentProcessingTask {
public:
    struct ServerName {
        std::string text;
        std::uint16_t ccsid = 0;
        friend bool operator==(const ServerName&, const ServerName&) = default;
    };

    /// What the server-name rule depends on besides the name.
    struct ServerNameSettings {
        std::string_view virtualHostName;
        bool ignoreDynamicPorts = false;
        std::string_view podName;
        /// Whether a (lower-case) host names this machine: the host resolver's answer, which
        /// the layer owning the resolver supplies. Without it no host counts as local.
        std::function<bool(std::string_view)> isLocalHost;
    };

    /// What the forwarding headers gave: the parsed remote address (when it parsed) and the
    /// client address chain (when there is one to give).
    struct ForwardedAddresses {
        std::optional<util::IpContainer> remoteAddress;
        std::optional<std::vector<util::IpContainer>> clientChain;
    };

    /// What the default application id depends on.
    struct ApplicationIdState {
        /// The attachment's application id, null without one.
        const util::HashableString* applicationId = nullptr;
        /// The node's application-id request mark.
        bool nodeRequestsApplicationId = false;
        bool methodNode = false;
        /// The further node value a method node must have not negative to ask.
        std::int32_t methodNodeValue = 0;
    };

    static constexpr std::int64_t PARSE_FAILURE_LOG_INTERVAL = 600'000'000'000LL;
    /// The service-call attributes one pass keeps below a path's top node.
    static constexpr std::int32_t SERVICE_CALL_ATTRIBUTE_BUDGET = 1000;

    explicit AttachmentProcessingTask(const CorrelationStartupConfig& startup);

    /// Completes the attachments of every node that is not done: the service-call-attribute
    /// budget, uplink tags, host names still to resolve, the web request's application id,
    /// server name and client address chain, and the result a node passes on to its
    /// attachment. A step that fails is logged and the walk goes on with the next step.
    void process(Correlation& correlation, std::vector<Node*>& nodes,
                 const NodeProcessingContext& context);

    /// The new server name, or nothing when the name stays as it is.
    static std::optional<ServerName> processServerName(std::string_view serverName,
                                                       std::uint16_t ccsid,
                                                       const ServerNameSettings& settings);

    /// The remote address and the client address chain the forwarding headers name; a value
    /// without '=' is an X-Forwarded-For list, one with '=' a Forwarded header. A header that
    /// fails to parse leaves the chain out entirely.
    ForwardedAddresses
    processForwardedAddresses(const basics::string::EncodedStringView& remoteAddress,
                              std::span<const basics::string::EncodedStringView> forwardingHeaders,
                              util::Log& log);

    /// Whether the attachment gets the default application id.
    bool needsDefaultApplicationId(const ApplicationIdState& state) const noexcept;
    bool appliesDefaultApplicationId() const noexcept { return m_applyDefaultApplicationId; }

    /// Whether the address is an IPv4 or IPv6 address (the latter optionally in brackets).
    static bool isIpAddress(std::string_view host);

private:
    void processWebRequest(Correlation& correlation, Node& node, WebRequestAttachment& request,
                           const NodeProcessingContext& context);

    bool m_applyDefaultApplicationId;
    std::string m_defaultApplicationId;
    std::uint64_t m_emptyApplicationIdHash;
    util::TimedTrigger m_parseFailureThrottle{PARSE_FAILURE_LOG_INTERVAL};
};

} // namespace correlation
