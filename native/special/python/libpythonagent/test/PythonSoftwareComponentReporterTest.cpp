// The Python software-component reporter on a path agent whose dispatcher keeps the support
// alerts: the inventory's settings from the runtime properties, the gate of monitoring mode and
// extraction switch, the evidences of a package, and the bounded support alerts.

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/dorv/PythonSoftwareComponentExtractorConfig.h>
#include <technology/python/dorv/PythonSoftwareComponentReporter.h>
#include <technology/python/dorv/PythonSoftwareComponentSupportAlertSubmitter.h>

#include <agent/Configuration.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentDigest.h>
#include <util/IllegalArgumentException.h>
#include <util/RuntimeConfig.h>

#include "../../../shared/libpathagent/test/PathAgentTestSupport.h"

#include <AgentDouble.h>
#include <CannedSyncDispatcher.h>
#include <ProtobufRoundTrip.h>

#include <protocols/messages/support/SupportAlertRequest.pb-c.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pythonsoftwarecomponenttest {

namespace tp = technology::python;
namespace sc = agent::dorv::softwarecomponent;

constexpr int SERVER = util::RuntimeConfig::PRIORITY_SERVER_RUNTIME_CONFIG;

/// Keeps the support alerts the agent hands over, as descriptions.
class AlertKeepingDispatcher final : public testsupport::NullDispatcher {
public:
    using NullDispatcher::sendAsync;

    void sendAsync(agent::communication::DispatchableUniqueMessage&& message, const SendContext&,
                   std::uint32_t) override
    {
        const std::lock_guard lock(mutex);
        if (message.getMessageType() != PROTOCOLS__DISPATCHING__CONTENT__TYPE__SUPPORT_ALERT) {
            return;
        }
        const auto* alert =
            reinterpret_cast<const Protocols__Messages__Support__SupportAlertRequest*>(
                message.getMessage());
        alertTypes.push_back(alert->alerttype);
        descriptions.emplace_back(reinterpret_cast<const char*>(alert->description->value.data),
                                  alert->description->value.len);
        problemCodes.emplace_back(reinterpret_cast<const char*>(alert->problemcode->value.data),
                                  alert->problemcode->value.len);
    }

    std::mutex mutex;
    std::vector<std::int32_t> alertTypes;
    std::vector<std::string> descriptions;
    std::vector<std::string> problemCodes;
};

class PythonSoftwareComponentReporterTest : public ::testing::Test,
                                            protected pathagenttest::PathAgentFixture {
protected:
    /// A path agent with messaging; AppSec among its capabilities unless withdrawn.
    void makeAgent(bool appSec = true)
    {
        pathagenttest::PathAgentOptions options;
        // Alerts carry a time stamp: the system clock stands in for cluster time.
        options.adjust = [](agent::Configuration& configuration) {
            configuration.useSystemTime = true;
        };
        if (!appSec) {
            options.capabilities &= ~std::uint64_t{1};
        }
        agent = makePathAgent(options);
        auto keeping = std::make_unique<AlertKeepingDispatcher>();
        dispatcher = keeping.get();
        auto periodic = std::make_unique<agentdouble::PeriodicMessageCenterDouble>();
        center = periodic.get();
        agent->setMessaging(std::make_unique<agent::communication::Messaging>(std::move(keeping),
                                                                              std::move(periodic)));
        flags = tp::PythonAgentFlags::create(agent->getRuntimeConfig());
        reporter = std::make_unique<tp::dorv::PythonSoftwareComponentReporter>(*agent, flags);
    }

    void setFlag(std::string_view name, bool value)
    {
        agent->getRuntimeConfig().setBoolean(name, value, SERVER, false);
    }
    void setFlag(std::string_view name, int value)
    {
        agent->getRuntimeConfig().setInteger(name, value, SERVER, false);
    }

    std::size_t storeSize() { return reporter->getManager().getStore().size(); }

    std::unique_ptr<pathagenttest::TestPathAgent> agent;
    AlertKeepingDispatcher* dispatcher = nullptr;
    agentdouble::PeriodicMessageCenterDouble* center = nullptr;
    std::shared_ptr<tp::PythonAgentFlags> flags;
    std::unique_ptr<tp::dorv::PythonSoftwareComponentReporter> reporter;
};

TEST_F(PythonSoftwareComponentReporterTest, SettingsFollowTheRuntimePropertiesAtEveryQuestion)
{
    util::RuntimeConfig store;
    const tp::dorv::PythonSoftwareComponentExtractorConfig config(
        tp::PythonAgentFlags::create(store));
    EXPECT_FALSE(config.isExtractionEnabled());
    EXPECT_FALSE(config.isDebugLoggingEnabled());
    EXPECT_FALSE(config.isVerboseDebugLoggingEnabled());
    EXPECT_FALSE(config.alwaysIncludeDetails());
    EXPECT_EQ(config.getPeriodicTaskTickMultiplier(), 30U);
    EXPECT_EQ(config.getPeriodicOriginMultiplier(), 12);
    EXPECT_EQ(config.getMaximumNumberOfSupportAlerts(), 5U);
    EXPECT_TRUE(config.includeLocations());

    store.setBoolean("optionPythonSoftwareComponentExtractionEnabled", true, SERVER, false);
    store.setBoolean("debugLogSoftwareComponentExtractionNative", true, SERVER, false);
    store.setBoolean("dorv.python.alwaysIncludeSoftwareComponentDetails", true, SERVER, false);
    store.setInteger("optionSoftwareComponentInventoryPeriodicTaskTickMultiplierNative", 3, SERVER,
                     false);
    store.setInteger("optionSoftwareComponentInventoryPeriodicOriginMultiplierNative", -1, SERVER,
                     false);
    store.setInteger("optionSoftwareComponentExtractionMaximumNumberOfSupportAlertsNative", 9,
                     SERVER, false);
    store.setBoolean("dorv.python.includeSoftwareComponentLocations", false, SERVER, false);
    EXPECT_TRUE(config.isExtractionEnabled());
    EXPECT_TRUE(config.isDebugLoggingEnabled());
    EXPECT_FALSE(config.isVerboseDebugLoggingEnabled());
    EXPECT_TRUE(config.alwaysIncludeDetails());
    EXPECT_EQ(config.getPeriodicTaskTickMultiplier(), 3U);
    EXPECT_EQ(config.getPeriodicOriginMultiplier(), -1);
    EXPECT_EQ(config.getMaximumNumberOfSupportAlerts(), 9U);
    EXPECT_FALSE(config.includeLocations());

    EXPECT_THROW(tp::dorv::PythonSoftwareComponentExtractorConfig(nullptr),
                 util::IllegalArgumentException);
}

TEST_F(PythonSoftwareComponentReporterTest, PackagesReachTheInventoryOnlyWhenAllowed)
{
    makeAgent();
    const auto events = center->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].options.periodFactor, 30);

    const tp::dorv::PythonSoftwareComponent flask{"flask", "3.0.2", "/venv/site-packages"};
    reporter->addSoftwareComponent(flask);
    EXPECT_EQ(storeSize(), 0U) << "extraction is off by default";
    EXPECT_TRUE(log->containing("not added").empty()) << "debug lines only with the switch";

    setFlag("debugLogSoftwareComponentExtractionNative", true);
    reporter->addSoftwareComponent(flask);
    EXPECT_EQ(log->containing("technology::python::dorv::PythonSoftwareComponentReporter::"
                              "addSoftwareComponent: DORV disabled by monitoring mode or debug "
                              "option - SoftwareComponent {\"name\": \"flask\", \"version\": "
                              "\"3.0.2\", \"location\": \"/venv/site-packages\"} not added. ")
                  .size(),
              1U);

    setFlag("optionPythonSoftwareComponentExtractionEnabled", true);
    reporter->addSoftwareComponent(flask);
    ASSERT_EQ(storeSize(), 1U);
    const auto& [identifier, record] = *reporter->getManager().getStore().begin();
    const sc::SoftwareComponentEvidences expected{{6000, "flask", true}, {6001, "3.0.2", true}};
    EXPECT_EQ(record.evidences, expected);
    EXPECT_EQ(identifier, sc::SoftwareComponentDigest()
                              .computeIdentifier(expected, sc::kSoftwareComponentIdSeed)
                              .second);
    EXPECT_EQ(record.locations, sc::SoftwareComponentLocations{"/venv/site-packages"});
    EXPECT_EQ(log->containing("addSoftwareComponent: Added SoftwareComponent {\"name\": \"flask\"")
                  .size(),
              1U);

    // An empty version is still a required evidence, which the inventory refuses.
    reporter->addSoftwareComponent({"pip", "", "/venv"});
    EXPECT_EQ(storeSize(), 1U);
    EXPECT_EQ(log->containing("Ignored an invalid software component with evidences: 'Evidence "
                              "info: {6000 = 'pip' (byte count:3)}, {6001 = '' (byte count:0)}'")
                  .size(),
              1U);
}

TEST_F(PythonSoftwareComponentReporterTest, WithoutAppSecPackagesAreDropped)
{
    makeAgent(false);
    setFlag("optionPythonSoftwareComponentExtractionEnabled", true);
    setFlag("debugLogSoftwareComponentExtractionNative", true);
    reporter->addSoftwareComponent({"flask", "3.0.2", "/venv"});
    EXPECT_EQ(storeSize(), 0U);
    EXPECT_EQ(log->containing("DORV disabled by monitoring mode or debug option").size(), 1U);
}

TEST_F(PythonSoftwareComponentReporterTest, SupportAlertsAreBoundedPerProcess)
{
    makeAgent();
    setFlag("debugLogSoftwareComponentExtractionNative", true);
    sc::SoftwareComponentSupportAlertSubmitter::Attributes attributes{{"message", "flask"},
                                                                      {"location", ""}};
    tp::dorv::PythonSoftwareComponentSupportAlertSubmitter submitter(
        *agent, *flags, std::make_shared<tp::dorv::PythonSoftwareComponentExtractorConfig>(flags));
    for (int i = 0; i < 6; ++i) {
        submitter.submit("SoftwareComponentManager", "problem " + std::to_string(i), attributes);
    }
    ASSERT_EQ(dispatcher->descriptions.size(), 5U);
    EXPECT_EQ(dispatcher->alertTypes[0], 27);
    EXPECT_EQ(dispatcher->problemCodes[0], "");
    const std::string& text = dispatcher->descriptions[0];
    EXPECT_EQ(text.rfind("reportingClass: SoftwareComponentManager\n", 0), 0U) << text;
    EXPECT_NE(text.find("\nmessage: problem 0\nmessage: flask\nlocation: \n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("javaVersion"), std::string::npos);
    EXPECT_EQ(log->containing("technology::python::dorv::PythonSoftwareComponentSupportAlert"
                              "Submitter::submit: Reached max number of emitted alerts")
                  .size(),
              1U);

    // Raising the maximum lets calls through until the count passes it; 0 lets none through.
    setFlag("optionSoftwareComponentExtractionMaximumNumberOfSupportAlertsNative", 8);
    for (int i = 0; i < 4; ++i) {
        submitter.submit("SoftwareComponentManager", "more", {});
    }
    EXPECT_EQ(dispatcher->descriptions.size(), 7U);
    setFlag("optionSoftwareComponentExtractionMaximumNumberOfSupportAlertsNative", 0);
    tp::dorv::PythonSoftwareComponentSupportAlertSubmitter fresh(
        *agent, *flags, std::make_shared<tp::dorv::PythonSoftwareComponentExtractorConfig>(flags));
    fresh.submit("SoftwareComponentManager", "never", {});
    EXPECT_EQ(dispatcher->descriptions.size(), 7U);
}

TEST_F(PythonSoftwareComponentReporterTest, TheInventoryReportsItsFailuresThroughTheAgent)
{
    makeAgent();
    setFlag("optionPythonSoftwareComponentExtractionEnabled", true);
    // A details request that cannot be answered in a tiny allocator becomes an alert.
    ASSERT_NE(agent->tryGetDispatcher(), nullptr);
    agent::communication::MessageAllocator requests(1 << 12);
    agent::communication::MessageAllocator tiny(32);
    Protocols__Messages__Dorv__SoftwareComponentDetailsRequest request =
        PROTOCOLS__MESSAGES__DORV__SOFTWARE_COMPONENT_DETAILS_REQUEST__INIT;
    EXPECT_EQ(reporter->getManager().handleDetailsRequest(
                  sc::DetailsRequest(testsupport::receivedMessage(requests, request.base)), tiny),
              nullptr);
    ASSERT_EQ(dispatcher->descriptions.size(), 1U);
    EXPECT_NE(dispatcher->descriptions[0].find(
                  "message: Exception when trying to send a software component details response "
                  "message: out of message buffers for 48 bytes\n"),
              std::string::npos);
}

TEST(PythonSoftwareComponentTest, TextFormInsertsValuesAsTheyAre)
{
    EXPECT_EQ((tp::dorv::PythonSoftwareComponent{"a\"b", "1", ""}.toString()),
              "{\"name\": \"a\"b\", \"version\": \"1\", \"location\": \"\"}");
}

} // namespace pythonsoftwarecomponenttest
