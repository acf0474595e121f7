#pragma once

// Path agents for the path agent's tests: over a bare configuration (see the agent core's
// AgentTestSupport.h), a log in memory, and, when asked, messaging whose dispatcher records
// the asynchronous messages it is given.

#include <agent/PathAgent.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/communication/SerializedUniqueMessage.h>
#include <agent/resourceattributes/ResourceAttributes.h>
#include <util/ProcessGroupIdResult.h>

#include "../../libagent/test/AgentTestSupport.h"

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <CorrelationTestSupport.h>
#include <NullDispatcher.h>

#include <correlation/MethodNodeParameter.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pathagenttest {

/// The second set-up phase of a core on the fake collaborators, as the agent does it.
inline void initializeCore(correlation::Correlation& core)
{
    correlation::Correlation::InitializeArgs args;
    args.clusterId = 1;
    core.initialize(args);
}

/// A finished path with one method node, as a request leaves it: its message is due in the
/// next sending cycle. False when the core refused the path.
inline bool traceOneRequest(correlation::Correlation& core)
{
    const correlation::ExternalPathData external;
    const correlation::OptionalPathData optional;
    const correlation::HTrelline h =
        core.startPath(1, -1, correlation::INVALID_LINK, external, optional);
    if (h == 0) {
        return false;
    }
    correlation::MethodNodeParameter p;
    p.serialNo = core.nextNodeSerialNo();
    p.methodId = 11;
    p.cpuTime = -1000;
    const bool entered = core.methodEnter(h, p, false);
    if (entered) {
        correlation::MethodNodeParameter exit;
        exit.serialNo = p.serialNo;
        exit.cpuTime = -1000;
        core.methodExitInternal(h, exit, false);
    }
    core.endPath(h, -1);
    return entered;
}

/// One serialised message the dispatcher was given.
struct SentMessage {
    std::int32_t type = 0;
    std::vector<std::uint8_t> bytes;
    std::string context;
    agent::communication::SendContext sendContext;
};

class RecordingDispatcher final : public testsupport::NullDispatcher {
public:
    using NullDispatcher::NullDispatcher;
    using NullDispatcher::sendAsync;

    /// An unpacked message is recorded packed, as the sender would put it on the wire.
    void sendAsync(agent::communication::DispatchableUniqueMessage&& message,
                   const SendContext& context, std::uint32_t) override
    {
        std::vector<std::uint8_t> bytes(message.getPackedSize());
        message.packTo(bytes.data());
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({message.getMessageType(), std::move(bytes), context.toString(), context});
    }

    void sendAsync(agent::communication::SerializedUniqueMessage&& message,
                   const SendContext& context, std::uint32_t) override
    {
        const auto* data = static_cast<const std::uint8_t*>(message.getData());
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({message.getMessageType(),
                        std::vector<std::uint8_t>(data, data + message.getPackedSize()),
                        context.toString(), context});
        // The message goes out of scope here: its bytes go back to the allocator, as after a
        // real send.
    }

    std::vector<SentMessage> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    std::mutex mutex;
    std::vector<SentMessage> sent;
};

/// A path agent whose enrichment attributes the test chooses.
class TestPathAgent : public agent::PathAgent {
public:
    using PathAgent::PathAgent;

    std::optional<agent::resourceattributes::EnrichmentList>
    getEnrichment(::resourceattributes::Realm realm,
                  agent::resourceattributes::EnrichmentType type) override
    {
        askedRealm = realm;
        askedType = type;
        return enrichment;
    }

    /// The enrichment attributes the test chooses; the agent's own while null.
    std::shared_ptr<const agent::resourceattributes::ResourceAttributes>
    getEnrichmentResourceAttributes() override
    {
        return enrichmentAttributes != nullptr ? enrichmentAttributes
                                               : PathAgent::getEnrichmentResourceAttributes();
    }

    // The sub-path sender thread may still run its last cycles while the agent is being
    // destroyed: apart from its start callback it must make no call on the agent. These
    // accessors count the calls that come from that thread.
    void onSubPathSenderThreadStart() override { onSenderThread() = true; }
    bool usesSorbanixProtocol() const override
    {
        noteSenderThreadCall();
        return PathAgent::usesSorbanixProtocol();
    }
    agent::communication::Dispatcher* tryGetDispatcher() override
    {
        noteSenderThreadCall();
        return PathAgent::tryGetDispatcher();
    }
    util::Log* getLog() override
    {
        noteSenderThreadCall();
        return PathAgent::getLog();
    }
    util::RuntimeConfig& getRuntimeConfig() override
    {
        noteSenderThreadCall();
        return PathAgent::getRuntimeConfig();
    }

    std::optional<agent::resourceattributes::EnrichmentList> enrichment;
    std::shared_ptr<const agent::resourceattributes::ResourceAttributes> enrichmentAttributes;
    std::optional<::resourceattributes::Realm> askedRealm;
    std::optional<agent::resourceattributes::EnrichmentType> askedType;
    mutable std::atomic<int> senderThreadCalls{0};

private:
    static bool& onSenderThread()
    {
        static thread_local bool flag = false;
        return flag;
    }
    void noteSenderThreadCall() const
    {
        if (onSenderThread()) {
            ++senderThreadCalls;
        }
    }
};

struct PathAgentOptions {
    bool standaloneResult = false;
    bool standaloneSetting = false;
    bool serverProtocol = true;
    /// The settings' value: supported capabilities (low half), switchable ones (high half).
    std::uint64_t capabilities = 0x14bd;
    /// The server configuration kinds (0x40: the monitoring configuration, and with it the
    /// monitoring-mode decision).
    std::uint32_t configFromServerFlags = 0;
    /// The server's /communication URL (a test monitoring server); the system clock then
    /// stands in for cluster time and the HTTP time-outs are short.
    std::string server{};
    /// Last changes to the configuration before the agent is made over it.
    std::function<void(agent::Configuration&)> adjust{};
    /// The process's fork handlers run the agent's (installed once per process).
    bool installForkHandlers = false;
    /// Last changes to the agent settings (the multi-process switches, for one).
    std::function<void(agent::AgentSettings&)> adjustSettings{};
};

class PathAgentFixture {
public:
    std::unique_ptr<TestPathAgent> makePathAgent(const PathAgentOptions& options = {})
    {
        auto configuration = agenttestsupport::makeBareConfiguration(log);
        configuration->tenant = "1";
        if (!options.serverProtocol) {
            configuration->internalForceSpanProtocol = true;
            configuration->clusterId = 5;
            configuration->brevAuthToken = "token";
            configuration->connectionBaseUrl = "https://127.0.0.1:1/";
        }
        configuration->processGroupIdResult->standalone = options.standaloneResult ? 1 : 0;
        if (!options.server.empty()) {
            configuration->server = options.server.c_str();
            configuration->useSystemTime = true;
            configuration->httpTimeoutMs = 5'000'000;
            configuration->httpShortTimeoutMs = 1'000'000;
            configuration->httpCheckTimeoutMs = 2'000'000;
            configuration->httpConnectTimeoutMs = 2'000'000;
        }
        if (options.adjust) {
            options.adjust(*configuration);
        }
        agent::AgentSettings settings;
        // As the Python agent: the tracing core is deleted at shutdown.
        settings.flag6 = true;
        settings.flag17 = options.standaloneSetting;
        settings.supportedCapabilities = options.capabilities;
        settings.configFromServerFlags = options.configFromServerFlags;
        settings.installForkHandlers = options.installForkHandlers;
        if (options.adjustSettings) {
            options.adjustSettings(settings);
        }
        return agenttestsupport::makeAgentOver<TestPathAgent>(log, std::move(configuration),
                                                              settings);
    }

    /// Hands the agent messaging over a recording dispatcher, which it returns.
    RecordingDispatcher& connect(agent::PathAgent& agent)
    {
        auto dispatcher = std::make_unique<RecordingDispatcher>(1 << 22);
        RecordingDispatcher& recording = *dispatcher;
        agent.setMessaging(std::make_unique<agent::communication::Messaging>(
            std::move(dispatcher),
            std::make_unique<agent::communication::NoopPeriodicMessageCenter>()));
        return recording;
    }

    /// The same, with a periodic message centre that records what is registered with it.
    RecordingDispatcher& connect(agent::PathAgent& agent,
                                 std::unique_ptr<agentdouble::PeriodicMessageCenterDouble> center)
    {
        auto dispatcher = std::make_unique<RecordingDispatcher>(1 << 22);
        RecordingDispatcher& recording = *dispatcher;
        agent.setMessaging(std::make_unique<agent::communication::Messaging>(std::move(dispatcher),
                                                                             std::move(center)));
        return recording;
    }

    bool logged(const std::string& text) const { return !log->containing(text).empty(); }

    std::shared_ptr<logtest::KeepingAgentLog> log = std::make_shared<logtest::KeepingAgentLog>();
};

} // namespace pathagenttest
