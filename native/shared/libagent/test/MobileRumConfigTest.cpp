// The Mobile RUM model from its JSON text: base and working defaults, per-application settings
// (first id wins, the default application's fallback), lenient members and raw JSON texts.

#include <agent/configuration/MobileRumConfig.h>

#include <rapidjsonutil/Parse.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace agent::configuration {

// Readable failures: the fields that differ, not bytes.
void PrintTo(const MobileRumAppConfig& c, std::ostream* out)
{
    *out << "{send " << c.sendIntervall << " modes " << static_cast<int>(c.lifecycleCapturingMode)
         << '/' << static_cast<int>(c.crashReportCapturingMode) << '/'
         << static_cast<int>(c.errorReportCapturingMode) << " capture " << c.capture << " replay "
         << c.sessionReplayEnabled << " checksum " << c.bp4ChecksumValidation << " visit "
         << c.visitTimeout << " beacon " << c.mobileBeaconMaxSize << " bp4 "
         << c.bp4MaxBeaconSizeKib << " traffic " << c.trafficControlPercentage << " mask "
         << static_cast<int>(c.ipMasking) << " json '" << c.mobileAppConfigJson << "' '"
         << c.mobileAppConfig << "'}";
}

void PrintTo(const MobileRumConfig& m, std::ostream* out)
{
    *out << "default ";
    PrintTo(m.defaultApplication, out);
    for (const auto& [id, app] : m.applications) {
        *out << "\n app '" << id << "' ";
        PrintTo(app, out);
    }
    *out << "\n global '" << m.globalConfig << "' tenant '" << m.mobileTenantConfig << "' bp3 "
         << m.beaconProtocol3Enabled << " bp4sfm " << m.beaconProtocol4EndpointSfmEnabled
         << " revision " << m.revision << " env '" << m.environment << "' min '"
         << m.minAgentVersion << "'";
}

} // namespace agent::configuration

namespace mobilerumconfigtest {

using agent::configuration::CapturingMode;
using agent::configuration::MobileRumAppConfig;
using agent::configuration::MobileRumConfig;
using basics::net::IpMaskingMode;

/// The working defaults once "mobileRUMConfigs" lists an application.
MobileRumAppConfig listedDefaults()
{
    MobileRumAppConfig app;
    app.capture = true;
    app.sessionReplayEnabled = true;
    app.lifecycleCapturingMode = CapturingMode::OFF;
    app.crashReportCapturingMode = CapturingMode::OFF;
    app.errorReportCapturingMode = CapturingMode::OFF;
    return app;
}

TEST(MobileRumConfigTest, AFreshRecordHoldsTheBaseDefaults)
{
    // Written out once: every other expectation builds on the record's own defaults.
    const MobileRumAppConfig app;
    EXPECT_EQ(app.sendIntervall, 120);
    EXPECT_EQ(app.lifecycleCapturingMode, CapturingMode::ON);
    EXPECT_EQ(app.crashReportCapturingMode, CapturingMode::ON);
    EXPECT_EQ(app.errorReportCapturingMode, CapturingMode::ON);
    EXPECT_FALSE(app.capture);
    EXPECT_FALSE(app.sessionReplayEnabled);
    EXPECT_TRUE(app.bp4ChecksumValidation);
    EXPECT_EQ(app.visitTimeout, 0);
    EXPECT_EQ(app.mobileBeaconMaxSize, 153600);
    EXPECT_EQ(app.bp4MaxBeaconSizeKib, 1024);
    EXPECT_EQ(app.trafficControlPercentage, 100);
    EXPECT_EQ(app.ipMasking, IpMaskingMode::None);
    const MobileRumConfig model;
    EXPECT_EQ(model.revision, -1);
    EXPECT_TRUE(model.applications.empty());
    EXPECT_FALSE(model.beaconProtocol3Enabled || model.beaconProtocol4EndpointSfmEnabled);
}

TEST(MobileRumConfigTest, DocumentsGiveTheirModels)
{
    struct Case {
        const char* name;
        const char* json;
        std::function<void(MobileRumConfig&)> expect; // applied to a reset model
    };
    const std::vector<Case> cases = {
        {"an empty object keeps the reset values", "{}", [](MobileRumConfig&) {}},
        {"an array as the document", R"([{"revision":5}])", [](MobileRumConfig&) {}},
        {"text that is not JSON", R"({"revision":5)", [](MobileRumConfig&) {}},
        {"nesting beyond the limit", nullptr, [](MobileRumConfig&) {}},
        {"one empty application switches capturing on, modes off", R"({"mobileRUMConfigs":[{}]})",
         [](MobileRumConfig& m) { m.applications[""] = listedDefaults(); }},
        {"an empty list leaves the base defaults",
         R"({"mobileRUMConfigs":[],"defaultApplication":{}})", [](MobileRumConfig&) {}},
        {"the defaults object alone reaches defaultApplication",
         R"({"mobileRUMConfigDefaults":{"sendIntervall":7},"defaultApplication":{}})",
         [](MobileRumConfig& m) { m.defaultApplication.sendIntervall = 7; }},
        {"a list that is no array counts as missing",
         R"({"mobileRUMConfigs":{"applicationId":"a"},"defaultApplication":{}})",
         [](MobileRumConfig&) {}},
        {"elements that are no objects are skipped",
         R"({"mobileRUMConfigs":[1,"x",null,{"applicationId":"a"}]})",
         [](MobileRumConfig& m) { m.applications["a"] = listedDefaults(); }},
        {"the first entry of an id wins",
         R"({"mobileRUMConfigs":[{"applicationId":"a","sendIntervall":1},
                                 {"applicationId":"a","sendIntervall":2}]})",
         [](MobileRumConfig& m) {
             m.applications["a"] = listedDefaults();
             m.applications["a"].sendIntervall = 1;
         }},
        {"capturing modes: exact texts only, mixed case keeps the default",
         R"({"mobileRUMConfigs":[{"applicationId":"a","lifecycleCapturingMode":"on_if_wifi",
              "crashReportCapturingMode":"On","errorReportCapturingMode":"ON"}]})",
         [](MobileRumConfig& m) {
             auto& a = m.applications["a"] = listedDefaults();
             a.lifecycleCapturingMode = CapturingMode::ON_IF_WIFI;
             a.errorReportCapturingMode = CapturingMode::ON;
         }},
        {"numbers truncate, other types keep the default",
         R"({"mobileRUMConfigs":[{"applicationId":"t","sendIntervall":"30","visitTimeout":true},
                                 {"applicationId":"n","sendIntervall":30.9,"visitTimeout":-2.5}]})",
         [](MobileRumConfig& m) {
             m.applications["t"] = listedDefaults();
             auto& n = m.applications["n"] = listedDefaults();
             n.sendIntervall = 30;
             n.visitTimeout = -2;
         }},
        {"beacon sizes: 64 bits kept, the BP4 size read as 32 bits and widened with its sign",
         R"({"defaultApplication":{"mobileBeaconMaxSize":5000000000,
              "bp4MaxBeaconSizeKib":5000000000,"trafficControlPercentage":-1}})",
         [](MobileRumConfig& m) {
             m.defaultApplication.mobileBeaconMaxSize = 5000000000;
             m.defaultApplication.bp4MaxBeaconSizeKib = 705032704;
             m.defaultApplication.trafficControlPercentage = -1;
         }},
        {"the defaults object changes the working defaults of the elements",
         R"({"mobileRUMConfigs":[{"applicationId":"a","capture":false}],
             "mobileRUMConfigDefaults":{"sendIntervall":60,"errorReportCapturingMode":"on",
                                        "bp4ChecksumValidation":false,"ipMasking":"All",
                                        "mobileAppConfig":{"d":1}}})",
         [](MobileRumConfig& m) {
             auto& a = m.applications["a"] = listedDefaults();
             a.capture = false;
             a.sendIntervall = 60;
             a.errorReportCapturingMode = CapturingMode::ON;
             a.bp4ChecksumValidation = false;
             // Masking and the JSON texts are never inherited; without "defaultApplication"
             // nor "Default Application" the default entry has the base defaults.
         }},
        {"defaultApplication read over the working defaults",
         R"({"mobileRUMConfigs":[{"applicationId":"Default Application","sendIntervall":5}],
             "defaultApplication":{"visitTimeout":9}})",
         [](MobileRumConfig& m) {
             auto& listed = m.applications["Default Application"] = listedDefaults();
             listed.sendIntervall = 5;
             m.defaultApplication = listedDefaults();
             m.defaultApplication.visitTimeout = 9;
         }},
        {"without defaultApplication the \"Default Application\" entry is copied",
         R"({"mobileRUMConfigs":[{"applicationId":"Default Application","sendIntervall":5}],
             "defaultApplication":[]})",
         [](MobileRumConfig& m) {
             auto& listed = m.applications["Default Application"] = listedDefaults();
             listed.sendIntervall = 5;
             m.defaultApplication = listed;
         }},
        {"masking and JSON texts of an application",
         R"({"defaultApplication":{"ipMasking":"Public","mobileAppConfigJson":{"a":[1, 2]},
              "mobileAppConfig":null}})",
         [](MobileRumConfig& m) {
             m.defaultApplication.ipMasking = IpMaskingMode::Public;
             m.defaultApplication.mobileAppConfigJson = R"({"a":[1,2]})";
             m.defaultApplication.mobileAppConfig = "null";
         }},
        {"unknown masking text", R"({"defaultApplication":{"ipMasking":"public"}})",
         [](MobileRumConfig&) {}},
        {"tenant-wide members",
         R"({"globalConfig":null,"mobileTenantConfig":{"k":"v"},"revision":7.8,
             "beaconProtocol3Enabled":true,"beaconProtocol4EndpointSfmEnabled":1,
             "environment":"prod","minAgentVersion":"8.1"})",
         [](MobileRumConfig& m) {
             m.globalConfig = "null";
             m.mobileTenantConfig = R"({"k":"v"})";
             m.revision = 7;
             m.beaconProtocol3Enabled = true;
             m.environment = "prod";
             m.minAgentVersion = "8.1";
         }},
        {"tenant-wide members of the wrong type",
         R"({"revision":"7","environment":3,"minAgentVersion":false,"globalConfig":"x"})",
         [](MobileRumConfig& m) { m.globalConfig = R"("x")"; }},
    };
    const std::string tooDeep = std::string(1100, '[') + std::string(1100, ']');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MobileRumConfig expected;
        c.expect(expected);
        // Rebuilt over a filled model: nothing of the previous content survives.
        MobileRumConfig model;
        agent::configuration::rebuildMobileRumModel(
            R"({"mobileRUMConfigs":[{"applicationId":"old"}],"globalConfig":1,"revision":3})",
            model);
        ASSERT_EQ(model.applications.size(), 1U);
        agent::configuration::rebuildMobileRumModel(c.json != nullptr ? c.json : tooDeep, model);
        EXPECT_EQ(model, expected);
    }
}

TEST(MobileRumConfigTest, ReadAppConfigFallsBackFieldByFieldToTheDefaultsGiven)
{
    MobileRumAppConfig defaults = listedDefaults();
    defaults.mobileBeaconMaxSize = 7;
    defaults.bp4MaxBeaconSizeKib = -3;
    defaults.ipMasking = IpMaskingMode::All;
    defaults.mobileAppConfig = "{}";
    rapidjson::Document document;
    ASSERT_TRUE(rapidjsonutil::parse(
        document, R"({"capture":"yes","mobileBeaconMaxSize":null,"bp4ChecksumValidation":false})"));
    MobileRumAppConfig expected = defaults;
    expected.bp4ChecksumValidation = false;
    expected.ipMasking = IpMaskingMode::None;
    expected.mobileAppConfig.clear();
    EXPECT_EQ(agent::configuration::readAppConfig(document, defaults), expected);
    // A value that is no object has no members: the defaults but for the fields never inherited.
    const rapidjson::Value number(5);
    expected.bp4ChecksumValidation = defaults.bp4ChecksumValidation;
    EXPECT_EQ(agent::configuration::readAppConfig(number, defaults), expected);
}

} // namespace mobilerumconfigtest
