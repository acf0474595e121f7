/*
 * Wires a dispatcher and an asynchronous sender to one set of shared objects (allocator, id
 * counter, connection list, statistics) that the harness owns. A test calls build to create both,
 * then initialize with the server's addresses, and can send after that. Messages exist in two
 * forms: live ones from the allocator for sending, and packed bytes for scripted replies. A script
 * reads the ids from a recorded request, makes answers or server requests from them and packs
 * these into one HTTP reply. The dispatcher refers to the sender, so it has to be destroyed first.
 */
#pragma once

// A core dispatcher over real loopback servers: an agent double with a runtime
// configuration of its own, the message allocator, the connection list and a started
// asynchronous sender, and helpers that script answers from the request a server received.

#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/ICommunication.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/CoreDispatcher.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <communication/LibraryInitialization.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <LogTestSupport.h>
#include <ManualOsClock.h>
#include <PathTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <protocols/dispatching/String.pb-c.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace coredispatchertest {

// Goes into both the agent double and the sender's settings, so messages from either path name the
// same sender.
constexpr std::uint64_t AGENT_ID = 0x1122334455667788;
// Scripted envelopes must carry this tenant, or the dispatcher skips them together with the
// answers inside.
constexpr const char* TENANT = "tenant-a";
constexpr auto PING = PROTOCOLS__DISPATCHING__CONTENT__TYPE__PING;
constexpr auto HEARTBEAT = PROTOCOLS__DISPATCHING__CONTENT__TYPE__HEARTBEAT;

// Answers with fixed values, so tests can compare sent messages with constants. The log and the
// clock are borrowed and must outlive it; the time provider, the thread CPU time and self
// monitoring are null.
class CommunicationDouble final : public agent::communication::ICommunication {
public:
    explicit CommunicationDouble(util::Log* log, util::IClockProvider* clock)
        : m_log(log), m_clock(clock)
    {
    }
    util::Log* getLog() override { return m_log; }
    util::RuntimeConfig& getRuntimeConfig() override { return runtime; }
    osapi::IClock* getTimeProvider() override { return nullptr; }
    osapi::ICurrentThreadCpuTime* getCurrentThreadCpuTime() override { return nullptr; }
    util::ISelfMonitoring* tryGetSelfMonitoring() override { return nullptr; }
    agent::communication::AgentId64 getAgentId() const override
    {
        return agent::communication::AgentId64::fromValue(AGENT_ID);
    }
    std::int32_t getTenantId() const override { return 0; }
    std::string getTenant() const override { return TENANT; }
    std::string getTenantToken() const override { return "token-a"; }
    id::ClusterId getClusterId() const override { return id::ClusterId{-1}; }
    util::IClockProvider* getClockProvider() override { return m_clock; }
    std::int32_t getCcsid() const override { return 1209; }
    std::string getHostName() const override { return "client-host"; }
    agent::AgentVersion getAgentVersion() const override { return {1, 300, 2, "20261215"}; }
    std::uint64_t getCommunicationOsiId() const override { return 0; }
    std::string getAuthorizationHeader() const override { return "Api-Token t"; }
    bool usesSorbanixProtocol() const override { return true; }

    // Public because the harness also hands it to the URL switching part, which thereby sees the
    // same configuration as users of getRuntimeConfig.
    util::RuntimeConfig runtime;

private:
    util::Log* m_log;
    util::IClockProvider* m_clock;
};

/// A dispatching String as a protocol message of the allocator.
inline ProtobufCMessage* text(agent::communication::MessageAllocator& allocator,
                              const std::string& value)
{
    // Returns the generic header at the start of the String message. Being its first member, it
    // can be cast back to the full type, as a reader of the content does.
    return &agent::communication::MessageBase::createString(allocator, value.data(), value.size(),
                                                            1209)
                ->base;
}

/// A packed dispatching String, for scripted answers.
inline std::string packedText(const std::string& value, int ccsid = 1209)
{
    Protocols__Dispatching__String s = PROTOCOLS__DISPATCHING__STRING__INIT;
    // Optional fields are packed only when their has flag is set; without these two lines the
    // value would silently be left out.
    s.has_ccsid = 1;
    s.ccsid = ccsid;
    s.has_value = 1;
    s.value.len = value.size();
    // The message borrows the caller's bytes without copying them. Packing only reads them, which
    // is why the const can be cast away.
    s.value.data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
    // The packing function writes without knowing the size of the buffer, so the string must first
    // get the exact packed size.
    std::string out(protocols__dispatching__string__get_packed_size(&s), '\0');
    protocols__dispatching__string__pack(&s, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

/// The ids of the REQUEST messages of a recorded request.
inline std::vector<std::uint32_t> requestIds(const testserver::RecordedRequest& request)
{
    // Keeps the order of the messages, on which scripts that pick ids by position depend. Events
    // and responses are left out, and a request without envelopes gives an empty list.
    std::vector<std::uint32_t> ids;
    if (request.envelopes) {
        for (const auto& envelope : *request.envelopes) {
            for (const auto& message : envelope.messages) {
                if (message.mepType == PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST &&
                    message.messageId) {
                    ids.push_back(*message.messageId);
                }
            }
        }
    }
    return ids;
}

/// An answer message to the request id.
inline testserver::EnvelopeMessage answer(std::uint32_t id, int contentType, std::string content)
{
    testserver::EnvelopeMessage m;
    m.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
    m.target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT;
    m.mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__RESPONSE;
    // The id ties the answer to its request; a script makes a stray or duplicate answer by
    // choosing it differently.
    m.messageId = id;
    m.contentType = contentType;
    m.content = std::move(content);
    return m;
}

/// A server request to the agent.
inline testserver::EnvelopeMessage
serverRequest(std::uint32_t id, int contentType, std::string content, int priority = 2,
              int target = PROTOCOLS__DISPATCHING__ENTITY__TYPE__AGENT)
{
    testserver::EnvelopeMessage m;
    m.sender = PROTOCOLS__DISPATCHING__ENTITY__TYPE__SERVER;
    m.senderId64 = 42;
    // With a target other than the agent, the dispatcher logs a warning and does not pass the
    // request to a handler.
    m.target = target;
    m.mepType = PROTOCOLS__DISPATCHING__MEP__TYPE__REQUEST;
    m.messageId = id;
    m.contentType = contentType;
    m.content = std::move(content);
    m.priority = priority;
    return m;
}

inline testserver::Reply envelopeReply(const std::vector<testserver::Envelope>& envelopes)
{
    testserver::Reply reply;
    reply.body = testserver::packEnvelopes(envelopes);
    reply.headers.emplace_back("Content-Type", "application/bin");
    return reply;
}

/// Test certificates made once for the whole binary.
inline const testserver::TestCertificates& certificates()
{
    // Both statics are created on the first call, in this order, and destroyed in reverse, so the
    // directory exists for as long as the certificates made in it.
    static pathtest::ScratchDirectory directory;
    static testserver::TestCertificates made(directory.path().string());
    return made;
}

class DispatcherHarness {
public:
    // The log and the clock are declared before the agent and so are already constructed when it
    // takes their addresses. The agent information is read in the body, once the agent is
    // complete.
    DispatcherHarness() : agent(&log, &clusterClock)
    {
        info = agent::communication::dispatcher::CoreDispatcher::readAgentInformation(agent);
    }

    /// Builds the dispatcher (of type D) with a sender of its own.
    template <class D = agent::communication::dispatcher::CoreDispatcher>
    void build(agent::communication::dispatcher::detail::TlsVerificationConfig tls = {},
               bool managedThreads = false)
    {
        // Call this once per harness and before initialize: a second call would replace the sender
        // while the earlier dispatcher still refers to it.
        agent::communication::dispatcher::AsyncSender::Settings s;
        s.log = &log;
        s.clusterClock = &clusterClock;
        s.agentId = agent::communication::AgentId64::fromValue(AGENT_ID);
        // 524288 is 512 times 1024, so the limit is 512 KiB.
        s.payloadLimit.cell()->set(524288);
        s.signalThresholdPercent.cell()->set(0);
        // 50,000 microseconds are 50 ms, short enough for tests that wait for the sender.
        s.waitIntervalUs = 50'000;
        // Created before the dispatcher, which takes a reference to it.
        sender = std::make_unique<agent::communication::dispatcher::AsyncSender>(
            connections, allocator, info, statistics, ids, std::move(s));
        agent::communication::dispatcher::CoreDispatcher::ConnectionSettings settings;
        settings.httpConnectTimeoutMs = 2000;
        // Far above the short timeout of 300 ms, so a test can tell by the elapsed time which of
        // the two ended an exchange.
        settings.httpTimeoutMs = 5000;
        settings.httpCheckTimeoutMs = 2000;
        settings.httpShortTimeoutMs = 300;
        settings.switchUrlIntervalMs = 1000;
        dispatcher = std::make_unique<D>(
            &agent, allocator, ids, connections, statistics, *sender, nullptr, managedThreads,
            settings, tls,
            agent::communication::dispatcher::SwitchUrlTimeBucketManagerFacade(
                &osClock, &log, agent.runtime,
                agent::communication::dispatcher::WaitForOsAgentConnection(false), {}),
            nullptr);
    }

    ~DispatcherHarness()
    {
        // Resets the dispatcher first because it holds a reference to the sender.
        dispatcher.reset();
        sender.reset();
    }

    ::communication::UrlAvailabilityResult
    initialize(const agent::InitialPrioUrisT& urls, std::size_t limit = 10,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
               agent::CAInfoConfig ca = {}, bool onlyInitial = false)
    {
        // Needs a dispatcher from build, as the pointer is null before. The flag for using only
        // the initial addresses is last in this signature but comes before the certificate
        // settings in the call.
        return dispatcher->initialize(urls, limit, timeout, onlyInitial, ca, nullptr);
    }

    /// APR, libcurl and c-ares for the dispatcher's threads, transports and resolver.
    std::unique_ptr<::communication::LibraryInitialization> libraries =
        ::communication::initializeLibrary();
    logtest::RecordingLog log;
    util::ManualClockProvider clusterClock{1'765'000'000'000'000'000, true};
    testsupport::ManualOsClock osClock{1'000'000'000};
    CommunicationDouble agent;
    agent::communication::dispatcher::AgentInformation info;
    // 64 << 20 is 67,108,864 bytes.
    agent::communication::MessageAllocator allocator{64 << 20};
    agent::communication::dispatcher::ConnectionList connections;
    agent::communication::DispatcherStatistics statistics;
    // Shared by the dispatcher and the sender, so ids from both come from one sequence and do not
    // collide.
    agent::communication::dispatcher::MessageIdCounter ids;
    std::unique_ptr<agent::communication::dispatcher::AsyncSender> sender;
    std::unique_ptr<agent::communication::dispatcher::CoreDispatcher> dispatcher;
};

} // namespace coredispatchertest
