// The agent's self-monitoring as the monitoring server receives it: the consumption timeseries
// and the self-monitoring sets of the registered providers, with a short base period.

#include <agent/PathAgent.h>
#include <agent/TimeseriesId.h>
#include <util/ISelfMonitoring.h>
#include <util/RuntimeConfig.h>

#include "PathAgentTestSupport.h"

#include <PathTestSupport.h>
#include <ProtobufRoundTrip.h>
#include <monitoringserver/TestMonitoringServer.h>

#include <protocols/dispatching/Enumerations.pb-c.h>
#include <protocols/messages/shared/SelfMonitoringEntry.pb-c.h>
#include <protocols/messages/shared/SelfMonitoringSet.pb-c.h>
#include <protocols/messages/shared/StatsRecord.pb-c.h>
#include <protocols/messages/timeseries/AgentMetricItem3.pb-c.h>
#include <protocols/messages/timeseries/AgentMetricList3.pb-c.h>
#include <protocols/messages/timeseries/AgentTimeseriesMessage3.pb-c.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace selfmonitoringservertest {

using Set = Protocols__Messages__Shared__SelfMonitoringSet;
using Timeseries = Protocols__Messages__Timeseries__AgentTimeseriesMessage3;

std::string text(const Protocols__Dispatching__String* s)
{
    return s == nullptr ? "<null>"
                        : std::string(reinterpret_cast<const char*>(s->value.data), s->value.len);
}

class SelfMonitoringServerTest : public ::testing::Test, public pathagenttest::PathAgentFixture {
protected:
    std::unique_ptr<pathagenttest::TestPathAgent> makeServerAgent()
    {
        return makePathAgent({.standaloneResult = true,
                              .server = server.url(testserver::COMMUNICATION_PATH),
                              .adjust = [this](agent::Configuration& configuration) {
                                  configuration.detectedPaths.dataStoragePath =
                                      scratch.path().string();
                                  configuration.enableHostnameResolution = false;
                                  // Thirty base periods take three seconds.
                                  configuration.periodicTaskIntervalMs =
                                      std::chrono::milliseconds(100);
                                  configuration.getRuntimeConfig()->setBoolean(
                                      "optionSendSelfMonitoringConsumptionMetricsToServerNative",
                                      true, util::RuntimeConfig::PRIORITY_OPTION, false);
                              }});
    }

    /// The contents of the received messages of one content type, in order.
    std::vector<std::string> received(int contentType) const
    {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) {
            if (!request.envelopes) {
                continue;
            }
            for (const auto& envelope : *request.envelopes) {
                for (const auto& message : envelope.messages) {
                    if (message.contentType == contentType) {
                        out.push_back(message.content);
                    }
                }
            }
        }
        return out;
    }

    template <class T>
    static testsupport::UnpackedOnHeap<T> decode(const ProtobufCMessageDescriptor* descriptor,
                                                 const std::string& content)
    {
        return testsupport::UnpackedOnHeap<T>(reinterpret_cast<T*>(
            protobuf_c_message_unpack(descriptor, nullptr, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()))));
    }

    /// Waits until the predicate holds; false after 30 s.
    static bool waitFor(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    pathtest::ScratchDirectory scratch;
    testserver::TestMonitoringServer server;
};

TEST_F(SelfMonitoringServerTest, ConsumptionSeriesAndSetsReachTheServer)
{
    auto agent = makeServerAgent();
    util::ISelfMonitoring* monitoring = agent->tryGetSelfMonitoring();
    ASSERT_NE(nullptr, monitoring);
    monitoring->registerProvider(1, [](util::ISelfMonitoringDataSink& sink) {
        sink.setValue("test.value", 3.5);
        sink.setCounter("test.counter", util::SelfMonitoringCounter{1, 5, 10, 4, 3});
    });
    monitoring->registerProvider(
        2, [](util::ISelfMonitoringDataSink&) { throw std::runtime_error("provider broke"); });
    ASSERT_TRUE(agent->initialize());

    const int setType = PROTOCOLS__DISPATCHING__CONTENT__TYPE__SELF_MONITORING_SET;
    const int timeseriesType = PROTOCOLS__DISPATCHING__CONTENT__TYPE__AGENT_TIMESERIES_V3;
    ASSERT_TRUE(waitFor([&] { return received(setType).size() >= 2; }))
        << "a set every thirty base periods";
    ASSERT_TRUE(waitFor([&] { return !received(timeseriesType).empty(); }));
    agent->shutdown();

    const auto sets = received(setType);
    for (const std::string& content : sets) {
        auto set =
            decode<Set>(&protocols__messages__shared__self_monitoring_set__descriptor, content);
        ASSERT_NE(nullptr, set);
        EXPECT_TRUE(set->has_timeframestart && set->has_timeframeend);
        EXPECT_LE(set->timeframestart, set->timeframeend);
        std::map<std::string, const Protocols__Messages__Shared__StatsRecord*> entries;
        for (std::size_t i = 0; i < set->n_entries; ++i) {
            entries[text(set->entries[i]->key)] = set->entries[i]->value;
        }
        ASSERT_EQ(1U, entries.count("test.value")) << "the failing provider stops nobody";
        EXPECT_TRUE(entries["test.value"]->has_sum);
        EXPECT_DOUBLE_EQ(3.5, entries["test.value"]->sum);
        EXPECT_FALSE(entries["test.value"]->has_count);
        ASSERT_EQ(1U, entries.count("test.counter"));
        EXPECT_DOUBLE_EQ(1, entries["test.counter"]->min);
        EXPECT_DOUBLE_EQ(5, entries["test.counter"]->max);
        EXPECT_DOUBLE_EQ(10, entries["test.counter"]->sum);
        EXPECT_EQ(3U, entries["test.counter"]->count);
    }
    // One line for the first collection, then quiet for ten minutes.
    EXPECT_EQ(1U,
              log->containing("Self monitoring provider threw exception provider broke").size());

    std::set<std::int64_t> ids;
    bool processSeen = false;
    for (const std::string& content : received(timeseriesType)) {
        auto message = decode<Timeseries>(
            &protocols__messages__timeseries__agent_timeseries_message3__descriptor, content);
        ASSERT_NE(nullptr, message);
        for (std::size_t l = 0; l < message->n_metriclist; ++l) {
            const auto* list = message->metriclist[l];
            for (std::size_t i = 0; i < list->n_metricitems; ++i) {
                const auto* item = list->metricitems[i];
                if (item->tsidentifier <
                        agent::TimeseriesId::AGENT_SELF_MONITORING_PROCESSTIME_GCP_CPU ||
                    item->tsidentifier >
                        agent::TimeseriesId::AGENT_SELF_MONITORING_PROCESSTIME_COUNT) {
                    continue;
                }
                ids.insert(item->tsidentifier);
                std::map<std::string, std::string> dimensions;
                for (std::size_t d = 0; d < item->n_dimensions; ++d) {
                    dimensions[text(item->dimensions[d]->key)] = text(item->dimensions[d]->value);
                }
                EXPECT_EQ(1U, dimensions.count("zb_pid"));
                EXPECT_EQ("0x", dimensions["tid"].substr(0, 2));
                EXPECT_EQ(1U, dimensions.count("label"));
                processSeen = processSeen || dimensions["type"] == "PROCESS";
                ASSERT_NE(nullptr, item->statcounter);
                // Zero differences are not booked: every sample counted is above zero.
                EXPECT_GT(item->statcounter->min, 0.0);
                EXPECT_EQ(agent->getProcessGroupInstanceId(), item->monitoredentityid);
            }
        }
    }
    EXPECT_TRUE(processSeen);
    EXPECT_EQ(1U, ids.count(agent::TimeseriesId::AGENT_SELF_MONITORING_PROCESSTIME_GCP_CPU));
    EXPECT_EQ(1U, ids.count(agent::TimeseriesId::AGENT_SELF_MONITORING_PROCESSTIME_REAL));
}

} // namespace selfmonitoringservertest
