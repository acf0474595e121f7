/*
 * Checks support alerts from the agent's call down to the packed bytes, and the alert builder that
 * writes to disk. The fixture puts a PackingDispatcher beneath the agent's Messaging, so each
 * alert sent ends up as bytes that decode() turns back into a protobuf message. The tests cover
 * the fields and ids of an alert, the cases in which sending fails or is skipped and the log tells
 * why, the text of the installer version, and the directory below the data storage path that
 * receives a written alert.
 */
#include <agent/Agent.h>
#include <agent/Configuration.h>
#include <agent/communication/DispatchableUniqueMessage.h>
#include <agent/communication/MessageAllocator.h>
#include <agent/communication/Messaging.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <agent/communication/PeriodicMessageCenter.h>
#include <agent/supportalert/SupportAlertBuilder.h>
#include <agent/supportalert/SupportAlertBuilderFactory.h>
#include <util/IClockProvider.h>

#include "AgentTestSupport.h"

#include <AgentLogTestSupport.h>
#include <NullDispatcher.h>
#include <RerunTestSupport.h>

#include <protocols/messages/support/SupportAlertRequest.pb-c.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace agentsupportalertstest {

/// Keeps the packed bytes of every asynchronous message.
class PackingDispatcher final : public testsupport::NullDispatcher {
public:
    using NullDispatcher::NullDispatcher;

    // Packs the message on the spot, so a test can decode it after the message itself has been
    // released. The target type and priority come from the send context, since they are not part
    // of the bytes.
    void sendAsync(agent::communication::DispatchableUniqueMessage&& message,
                   const SendContext& context, std::uint32_t requestId) override
    {
        std::vector<std::uint8_t> bytes(message.getPackedSize());
        message.packTo(bytes.data());
        sent.push_back({message.getMessageType(), std::move(bytes), context.target.type,
                        context.priority, requestId});
    }

    struct Sent {
        std::int32_t contentType;
        std::vector<std::uint8_t> bytes;
        std::int32_t targetType;
        std::int32_t priority;
        std::uint32_t requestId;
    };
    std::vector<Sent> sent;
};

using AlertPointer = std::unique_ptr<Protocols__Messages__Support__SupportAlertRequest,
                                     void (*)(Protocols__Messages__Support__SupportAlertRequest*)>;

// Returns null when the bytes do not parse, which is why callers assert on the result first. The
// message is unpacked with protobuf-c's default allocator (nullptr), and the deleter must free it
// with the same one.
AlertPointer decode(const std::vector<std::uint8_t>& bytes)
{
    return AlertPointer(
        protocols__messages__support__support_alert_request__unpack(nullptr, bytes.size(),
                                                                    bytes.data()),
        [](Protocols__Messages__Support__SupportAlertRequest* message) {
            protocols__messages__support__support_alert_request__free_unpacked(message, nullptr);
        });
}

// Keeps a missing string apart from an empty one: null gives "<absent>", a present string of
// length 0 gives "". The length comes from len, as protobuf bytes carry no terminating zero.
std::string textOf(const Protocols__Dispatching__String* text)
{
    return text == nullptr ? "<absent>"
                           : std::string(text->value.data, text->value.data + text->value.len);
}

class AgentSupportAlertsTest : public ::testing::Test {
protected:
    // Builds an agent that can send at once, with room for 1 << 20 = 1048576 bytes of messages
    // unless the test sets another limit. The caller must keep the returned agent alive while it
    // uses m_dispatcher.
    std::unique_ptr<agent::Agent> connectedAgent(std::uint64_t allocatorLimit = 1 << 20)
    {
        // The system clock: cluster time would not be available before a server answered.
        auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-s");
        configuration->useSystemTime = true;
        auto agent = agenttestsupport::makeAgentOver(m_log, configuration);
        auto dispatcher = std::make_unique<PackingDispatcher>(allocatorLimit);
        // Taken before the move below, after which the unique_ptr is empty and Messaging owns the
        // dispatcher.
        m_dispatcher = dispatcher.get();
        agent->setMessaging(std::make_unique<agent::communication::Messaging>(
            std::move(dispatcher),
            std::make_unique<agent::communication::NoopPeriodicMessageCenter>()));
        return agent;
    }

    std::shared_ptr<logtest::KeepingAgentLog> m_log = std::make_shared<logtest::KeepingAgentLog>();
    // Not owned; it points into the Messaging of the agent built last.
    PackingDispatcher* m_dispatcher = nullptr;
};

TEST_F(AgentSupportAlertsTest, AnAlertCarriesItsFieldsAndTheNextProcessWideId)
{
    auto agent = connectedAgent();
    // The two clock readings bracket both sends, so the timestamp can be checked as a range
    // without a fixed clock.
    const std::int64_t before = agent->getClockProvider()->nowMillis();
    agent->sendSupportAlert(27, "component extraction failed", "");
    agent->sendSupportAlert(2, "second", "P-2");
    const std::int64_t after = agent->getClockProvider()->nowMillis();
    ASSERT_EQ(m_dispatcher->sent.size(), 2u);

    const auto& first = m_dispatcher->sent[0];
    EXPECT_EQ(first.contentType, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT);
    const auto alert = decode(first.bytes);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->contenttype, PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT);
    // The call passed the plain number 27; the message carries it as this enum value.
    EXPECT_EQ(
        alert->alerttype,
        PROTOCOLS__MESSAGES__SUPPORT__SUPPORT__ALERT__TYPE__SOFTWARE_COMPONENT_EXTRACTION_PROBLEM);
    EXPECT_EQ(alert->entitytype,
              PROTOCOLS__MESSAGES__SUPPORT__SUPPORT__ENTITY__TYPE__SPECIAL_AGENT);
    EXPECT_TRUE(alert->has_alertid);
    EXPECT_GE(static_cast<std::int64_t>(alert->timestamp), before);
    EXPECT_LE(static_cast<std::int64_t>(alert->timestamp), after);
    EXPECT_EQ(textOf(alert->description), "component extraction failed");
    EXPECT_EQ(alert->description->has_ccsid, 0) << "UTF-8 is the default CCSID";
    // The empty problem code is sent as a present, empty string; an absent one would read
    // "<absent>".
    EXPECT_EQ(textOf(alert->problemcode), "");
    EXPECT_EQ(alert->pid, static_cast<std::uint64_t>(::getpid()));
    EXPECT_TRUE(alert->has_osiid);
    EXPECT_EQ(alert->osiid, agent->getOsiId());
    // Present, but empty.
    EXPECT_EQ(textOf(alert->version), "");
    EXPECT_EQ(textOf(alert->hostname), "");
    EXPECT_EQ(textOf(alert->processname), "");
    EXPECT_EQ(textOf(alert->commandline), "");
    EXPECT_EQ(alert->n_artifacts, 0u);
    EXPECT_EQ(alert->n_properties, 0u);

    const auto second = decode(m_dispatcher->sent[1].bytes);
    ASSERT_NE(second, nullptr);
    // Ids count up per process, and earlier tests in the same process may have used some. The
    // check therefore compares the two alerts with each other and not with fixed numbers.
    EXPECT_EQ(second->alertid, alert->alertid + 1);
    EXPECT_EQ(textOf(second->problemcode), "P-2");
    // A default SendContext supplies the expected values, so the alert must go out with the
    // default priority and target.
    EXPECT_EQ(m_dispatcher->sent[1].priority, agent::communication::SendContext{}.priority);
    EXPECT_EQ(m_dispatcher->sent[1].targetType, agent::communication::SendContext{}.target.type);
}

TEST_F(AgentSupportAlertsTest, TheFirstAlertOfAProcessHasIdZero)
{
    const char* name = "AgentSupportAlertsTest.TheFirstAlertOfAProcessHasIdZero";
    // An id of zero can be seen only in a process that has sent no alert yet. The first pass
    // therefore reruns this one test by its full name in a child process and checks for exit code
    // 0; the child takes the path below. The string must match the suite and test name.
    if (!reruntest::isChildFor(name)) {
        EXPECT_EQ(reruntest::rerunTest(name, {}), 0);
        return;
    }
    auto agent = connectedAgent();
    agent->sendSupportAlert(9, "first", "");
    ASSERT_EQ(m_dispatcher->sent.size(), 1u);
    const auto alert = decode(m_dispatcher->sent[0].bytes);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->alertid, 0);
}

TEST_F(AgentSupportAlertsTest, AnAlertThatCannotBeSentIsLoggedAndTheCallerToldWithoutAThrow)
{
    // The clusterTime column goes into useSystemTime. With false the agent depends on cluster
    // time, which no server has given it, so the alert fails for want of a timestamp. With true
    // the time is there, but 256 bytes cannot hold a description of 1000 characters.
    const struct {
        const char* name;
        bool clusterTime;
        std::uint64_t allocatorLimit;
        std::string failure;
    } cases[] = {
        {"before cluster time is known", false, 1 << 20, "Unable to send support alert "},
        {"full allocator", true, 256, "Unable to send support alert "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log for each case, so that the count of one failure line below does not include
        // the case before.
        m_log = std::make_shared<logtest::KeepingAgentLog>();
        auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-s");
        configuration->useSystemTime = c.clusterTime;
        auto agent = agenttestsupport::makeAgentOver(m_log, configuration);
        auto dispatcher = std::make_unique<PackingDispatcher>(c.allocatorLimit);
        m_dispatcher = dispatcher.get();
        agent->setMessaging(std::make_unique<agent::communication::Messaging>(
            std::move(dispatcher),
            std::make_unique<agent::communication::NoopPeriodicMessageCenter>()));
        EXPECT_FALSE(agent->sendSupportAlert(9, std::string(1000, 'd'), ""));
        EXPECT_TRUE(m_dispatcher->sent.empty());
        // A failed send must give back whatever it had allocated; otherwise each failure would
        // shrink the room for later messages.
        EXPECT_EQ(m_dispatcher->getMessageAllocator().getAllocatedSize(), 0u);
        EXPECT_EQ(m_log->containing(c.failure).size(), 1u);
    }
    // Once it can be sent, it is.
    auto agent = connectedAgent();
    EXPECT_TRUE(agent->sendSupportAlert(9, "fits", ""));
    EXPECT_EQ(m_dispatcher->sent.size(), 1u);
}

TEST_F(AgentSupportAlertsTest, WithoutTheProtocolTheAlertIsOnlyLogged)
{
    auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-s");
    configuration->internalForceSpanProtocol = true;
    configuration->clusterId = 5;
    configuration->brevAuthToken = "token";
    configuration->connectionBaseUrl = "https://127.0.0.1:1/";
    auto agent = agenttestsupport::makeAgentOver(m_log, configuration);
    // The rest of the test means something only if the forced span protocol took effect, so this
    // stops it otherwise.
    ASSERT_FALSE(agent->usesSorbanixProtocol());
    EXPECT_FALSE(agent->sendSupportAlert(27, "desc", ""));
    // The whole text is matched, including the type's name in place of 27 and the empty problem
    // code at the end.
    EXPECT_EQ(m_log
                  ->containing("Skip sending support alert: not usign Sorbanix protocol.\n\tType: "
                               "SOFTWARE_COMPONENT_EXTRACTION_PROBLEM\n\tDescription: "
                               "desc\n\tProblemCode: ")
                  .size(),
              1u);
    agent->sendSupportAlert(999, "odd", "x");
    // A number without a known alert type is logged as the number itself, so an odd type still
    // leaves a trace.
    EXPECT_EQ(m_log->containing("\tType: 999\n").size(), 1u);
}

TEST(SupportAlertInstallerVersion, NumbersAndLabelAsTheInstallerGaveThem)
{
    // Converts -1 to the largest 32-bit value, 4294967295, which marks a version part as not
    // given.
    const auto unsignedOf = [](std::int32_t value) { return static_cast<std::uint32_t>(value); };
    // The label as a nullable pointer: g++ 12 at -O2 warns falsely about an initializer list of
    // std::optional<std::string> members.
    struct Case {
        std::uint32_t major;
        std::uint32_t minor;
        std::uint32_t revision;
        const char* label;
        std::string expected;
    };
    // A missing minor or revision is left out and the rest closes up: 1, none, 3 with label "b"
    // gives "1.3.b". A null and an empty label both add nothing, not even a dot. A missing major
    // number makes the whole text "-1", whatever the other parts hold.
    const std::vector<Case> cases{
        {1, 2, 3, nullptr, "1.2.3"},
        {1, 2, 3, "20261216", "1.2.3.20261216"},
        {1, 2, 3, "", "1.2.3"},
        {1, unsignedOf(-1), 3, "b", "1.3.b"},
        {1, 2, unsignedOf(-1), nullptr, "1.2"},
        {unsignedOf(-1), 2, 3, "b", "-1"},
    };
    for (const Case& c : cases) {
        // The label starts as nullopt and is set only for a non-null pointer, which keeps the null
        // case apart from the empty string.
        agent::AgentVersion version{c.major, c.minor, c.revision, std::nullopt};
        if (c.label != nullptr) {
            version.text = c.label;
        }
        EXPECT_EQ(agent::supportalert::installerVersionText(version), c.expected) << c.expected;
    }
}

TEST_F(AgentSupportAlertsTest, TheFactoryWritesBelowTheDataStoragePathOrNowhere)
{
    auto bare = agenttestsupport::makeAgentOver(
        m_log, agenttestsupport::makePythonConfiguration(m_log, "tenant-s"));
    // Without a data storage path there is nowhere to write. The factory itself still exists, and
    // it is create() that returns null.
    EXPECT_EQ(bare->createSupportAlertBuilderFactory()->create("Correlation:"), nullptr);

    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const std::filesystem::path storage =
        agenttestsupport::scratchLogDirectory() + "/datastorage-" + std::to_string(::getpid());
    auto configuration = agenttestsupport::makePythonConfiguration(m_log, "tenant-s");
    configuration->detectedPaths.dataStoragePath = storage.string();
    auto agent = agenttestsupport::makeAgentOver(m_log, configuration);
    const auto factory = agent->createSupportAlertBuilderFactory();
    EXPECT_NE(factory, agent->createSupportAlertBuilderFactory()) << "a new one each time";
    auto builder = factory->create("Correlation:");
    ASSERT_NE(builder, nullptr);
    builder->addSummaryText("broken");
    builder->writeAlert();
    // The empty braces stand for the end iterator, so the vector takes every entry of the
    // directory. One written alert must make exactly one entry.
    std::vector<std::filesystem::path> alerts(
        std::filesystem::directory_iterator(storage / "supportalerts"), {});
    ASSERT_EQ(alerts.size(), 1u);
    std::ifstream summary(alerts[0] / "summary.txt");
    const std::string text((std::istreambuf_iterator<char>(summary)), {});
    // The correlation text given to create() stands on its own line, directly before the agent's
    // details.
    EXPECT_NE(text.find("Correlation:\nagentType: python\n"), std::string::npos) << text;
    // The added summary text follows straight after the installer version, which reads 0.0.0 in
    // this configuration.
    EXPECT_NE(text.find("installerVersion: 0.0.0\nbroken\n"), std::string::npos) << text;
    std::filesystem::remove_all(storage);
}

} // namespace agentsupportalertstest
