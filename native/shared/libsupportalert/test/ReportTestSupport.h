/*
 * Assembles an agent, its dispatcher and two senders in one process and keeps a record of the
 * alerts that reach the server. The constructor builds from the bottom up: route, configuration,
 * agent, senders, dispatcher, and the start comes last. Requests then arrive in answer(), which
 * unpacks and stores them under a mutex, and tests fetch them with received(). The destructor
 * takes the parts down in the opposite direction, because the dispatcher works on senders it does
 * not own.
 */
#pragma once

// An agent over a scratch data-storage folder whose dispatcher talks to the test monitoring
// server, with the dump-supporting servers of the test's choice; the server answers every
// support alert request with its alert id.

#include <AgentDouble.h>
#include <AgentLogTestSupport.h>
#include <PathTestSupport.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/communication/DispatcherImpl.h>
#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/dispatcher/AsyncSender.h>
#include <agent/communication/dispatcher/ConnectionList.h>
#include <agent/communication/dispatcher/CoreDispatcher.h>
#include <agent/communication/dispatcher/MessageIdCounter.h>
#include <osapi/clocks/ClockChoice.h>
#include <util/AgentLog.h>
#include <util/ManualClockProvider.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <protocols/messages/support/SupportAlertRequest.pb-c.h>
#include <protocols/messages/support/SupportAlertResponse.pb-c.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reporttest {

namespace fs = std::filesystem;

/// An agent whose dump-supporting servers the test sets.
class ReportAgent : public agent::Agent {
public:
    using Agent::Agent;
    // Returns a copy made under the lock, so a caller can walk through the servers while a test
    // replaces the map.
    std::map<std::int32_t, agent::configuration::DumpSupportingCollector>
    getDumpSupportingCollectors() override
    {
        std::lock_guard lock(mutex);
        return collectors;
    }
    // Replaces the whole map and does not merge. Tests may call it between cycles, for example to
    // swap a dead address for a working one.
    void setCollectors(std::map<std::int32_t, agent::configuration::DumpSupportingCollector> c)
    {
        std::lock_guard lock(mutex);
        collectors = std::move(c);
    }

private:
    std::mutex mutex;
    std::map<std::int32_t, agent::configuration::DumpSupportingCollector> collectors;
};

/// The support alert requests a server received, unpacked.
struct ReceivedAlert {
    std::int64_t alertId = 0;
    // Stays empty unless the alert has exactly one artifact and that artifact has a name.
    std::string artifact;
};

/// A URL that refuses connections.
inline std::string deadUrl()
{
    // Port 1 on the loopback interface normally has no listener, so an attempt fails at once and
    // does not run into the connect timeout.
    return "http://127.0.0.1:1/communication";
}

class ReportHarness {
public:
    explicit ReportHarness(const fs::path& dataStorage,
                           const testserver::TestMonitoringServer::Options& options = {})
        : server(options)
    {
        // The lambda keeps a pointer to this harness. The mutex member rules out copying and
        // moving, so that pointer can't end up at another object.
        server.route("/communication", [this](const testserver::RecordedRequest& request) {
            return answer(request);
        });
        agent::BootstrapSettings bootstrap{log, {}};
        bootstrap.inputs.processGroupIdResult = util::makeProcessGroupIdResult();
        auto configuration = std::make_shared<agent::Configuration>(
            bootstrap, std::make_shared<util::RuntimeConfig>(), nullptr);
        configuration->tenant = "tenant-s";
        configuration->tenantToken = "token-s";
        configuration->server = server.url("/communication").c_str();
        configuration->httpTimeoutMs = 5'000'000;
        configuration->httpShortTimeoutMs = 1'000'000;
        configuration->httpCheckTimeoutMs = 2'000'000;
        configuration->httpConnectTimeoutMs = 2'000'000;
        // The dump folder is found below this path: for a data storage of /x the tests expect
        // /x/memorydump.
        configuration->detectedPaths.dataStoragePath = dataStorage.string();
        agent::AgentDependencies dependencies;
        dependencies.log = log;
        dependencies.configuration = configuration;
        dependencies.timeProvider =
            osapi::clocks::createClock(osapi::clocks::Type::STD_CHRONO_STEADY, nullptr);
        agentObject = agent::makeAgent<ReportAgent>(dependencies, agent::AgentSettings{});
        // Read from the finished agent, and needed before makeSender(), which passes it to each
        // sender.
        info = agent::communication::dispatcher::CoreDispatcher::readAgentInformation(*agentObject);
        // The two senders differ only in their allocator. Connections, statistics and message ids
        // are shared between them.
        sender = makeSender(allocator);
        jumboSender = makeSender(jumboAllocator);
        auto dispatcher = agent::communication::DispatcherImpl::create(
            agentObject.get(), false, allocator, ids, connections, statistics, *sender,
            *jumboSender);
        auto centerDouble = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
        // The raw pointer must be taken before the move below hands the double to Messaging. It
        // owns nothing and is valid only as long as the agent keeps that Messaging.
        center = centerDouble.get();
        agentObject->setMessaging(std::make_unique<agent::communication::Messaging>(
            std::move(dispatcher), std::move(centerDouble)));
        agentObject->getDispatcher2().start({});
    }

    // The agent goes first because it owns Messaging and thereby the dispatcher, which was given
    // references to both senders. The senders follow while the allocators, connections and
    // statistics they were built with still exist.
    ~ReportHarness()
    {
        agentObject.reset();
        jumboSender.reset();
        sender.reset();
    }

    // Gives a snapshot, so a vector fetched earlier does not grow. Call it again after each cycle.
    std::vector<ReceivedAlert> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    std::shared_ptr<logtest::KeepingAgentLog> log = std::make_shared<logtest::KeepingAgentLog>();
    testserver::TestMonitoringServer server;
    util::ManualClockProvider clusterClock{1'765'000'000'000'000'000, true};
    agent::communication::dispatcher::AgentInformation info;
    agent::communication::MessageAllocator allocator{16 << 20};
    agent::communication::MessageAllocator jumboAllocator{1 << 20};
    agent::communication::dispatcher::ConnectionList connections;
    agent::communication::DispatcherStatistics statistics;
    agent::communication::dispatcher::MessageIdCounter ids;
    std::unique_ptr<agent::communication::dispatcher::AsyncSender> sender;
    std::unique_ptr<agent::communication::dispatcher::AsyncSender> jumboSender;
    std::unique_ptr<ReportAgent> agentObject;
    // Null until the constructor has made the double.
    agentdouble::PeriodicMessageCenterDouble* center = nullptr;

private:
    std::unique_ptr<agent::communication::dispatcher::AsyncSender>
    makeSender(agent::communication::MessageAllocator& messages)
    {
        agent::communication::dispatcher::AsyncSender::Settings s;
        // The settings take plain pointers to the log and the clock, so both members have to
        // outlive the senders.
        s.log = log.get();
        s.clusterClock = &clusterClock;
        s.agentId = agent::communication::AgentId64::fromValue(0x5151);
        s.payloadLimit.cell()->set(524288);
        s.waitIntervalUs = 50'000;
        return std::make_unique<agent::communication::dispatcher::AsyncSender>(
            connections, messages, info, statistics, ids, std::move(s));
    }

    testserver::Reply answer(const testserver::RecordedRequest& request)
    {
        // This id goes back when the request holds no readable support alert.
        std::int64_t alertId = -1;
        if (request.envelopes) {
            for (const auto& envelope : *request.envelopes) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType !=
                        PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT) {
                        continue;
                    }
                    // The null allocator selects the library's default one, and the same has to be
                    // passed when the message is freed. Content that can't be parsed gives null
                    // and is skipped.
                    Protocols__Messages__Support__SupportAlertRequest* alert =
                        protocols__messages__support__support_alert_request__unpack(
                            nullptr, message.content.size(),
                            reinterpret_cast<const std::uint8_t*>(message.content.data()));
                    if (alert == nullptr) {
                        continue;
                    }
                    // With several alerts in one request each is recorded, but the reply names the
                    // last: ids 7 and 8 give two records and the answer 8.
                    alertId = alert->alertid;
                    ReceivedAlert received{alert->alertid, ""};
                    if (alert->n_artifacts == 1 && alert->artifacts[0]->name != nullptr) {
                        received.artifact.assign(
                            reinterpret_cast<const char*>(alert->artifacts[0]->name->value.data),
                            alert->artifacts[0]->name->value.len);
                    }
                    // Comes after the id and the name have been copied, since both live in the
                    // unpacked message.
                    protocols__messages__support__support_alert_request__free_unpacked(alert,
                                                                                       nullptr);
                    // Held just for the append, so unpacking doesn't keep a test waiting in
                    // received().
                    std::lock_guard lock(m_mutex);
                    m_received.push_back(received);
                }
            }
        }
        Protocols__Messages__Support__SupportAlertResponse response =
            PROTOCOLS__MESSAGES__SUPPORT__SUPPORT_ALERT_RESPONSE__INIT;
        // An optional number is written only when its has_ flag is set. Without this line the
        // reply would carry no alert id.
        response.has_alertid = 1;
        response.alertid = alertId;
        // The buffer gets its exact size first, because the pack call writes without knowing where
        // the buffer ends.
        std::string packed(
            protocols__messages__support__support_alert_response__get_packed_size(&response), '\0');
        protocols__messages__support__support_alert_response__pack(
            &response, reinterpret_cast<std::uint8_t*>(packed.data()));
        return testserver::Reply::answers(request, packed);
    }

    // Guards m_received, which the server's handler fills while tests read it.
    std::mutex m_mutex;
    std::vector<ReceivedAlert> m_received;
};

} // namespace reporttest
