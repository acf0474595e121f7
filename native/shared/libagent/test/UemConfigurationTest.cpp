// The UEM model extracted from the server's JSON: defaults, the strict enumerations with the
// partial model they leave, the merge rules between the default settings and the applications,
// the global and debugging settings, parse failures, and the raw holder's cache file.

#include <agent/configuration/UemConfiguration.h>

#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJSONErrorCategory.h>
#include <util/AprInitializer.h>

#include <protocols/messages/configuration/UemConfiguration.pb-c.h>

#include <PathTestSupport.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace uemconfigurationtest {

using namespace agent::configuration;
using Entry = ApplicationConfig::Entry;

/// The model extracted from the text over the defaults, and the error text ("" when none).
struct Extracted {
    // Also meaningful after a failure: it then holds what was read up to that point, which several
    // tests check.
    ApplicationConfig model;
    std::string error;
};

// Lets only rapidjsonutil::Error become a text. Any other exception leaves the function and fails
// the calling test.
Extracted extract(const std::string& json)
{
    Extracted result;
    try {
        // Works directly on the member of the result, so a partly filled model survives the
        // exception and is returned with the error.
        rebuildUemModel(result.model, json);
    } catch (const rapidjsonutil::Error& e) {
        // Every failure that comes through this helper has to carry the same code, so the tests
        // tell failures apart by their text.
        EXPECT_EQ(e.code(), rapidjsonutil::makeErrorCode(17)) << e.what();
        result.error = e.what();
    }
    return result;
}

TEST(UemConfigurationTest, EmptyDocumentGivesTheDefaults)
{
    // An empty object is a valid document, so this isolates the defaults from any parse error.
    const Extracted extracted = extract("{}");
    ASSERT_EQ(extracted.error, "");
    const ApplicationConfig& model = extracted.model;
    EXPECT_EQ(model, ApplicationConfig());
    // The comparison above would still hold if a default were changed in the class itself. Naming
    // the values one by one pins them.
    EXPECT_FALSE(model.defaultRUMConfiguration.enabled);
    EXPECT_TRUE(model.defaultUemSettings.enabled);
    EXPECT_TRUE(model.applications.empty());
    EXPECT_TRUE(model.detectionRules.empty());
    // -1 tells "no revision given" apart from a revision 0 sent by the server.
    EXPECT_EQ(model.revision, -1);
    EXPECT_EQ(model.global.sessionCookieName, "zqCookie");
    EXPECT_EQ(model.global.pageContextCookieName, "zqPC");
    EXPECT_EQ(model.global.visitorCookieName, "zbVisitor");
    EXPECT_TRUE(model.global.sendJavaScriptAgentCompressed);
    EXPECT_FALSE(model.global.beaconOrigin.whitelistEnabled);

    // The entry defaults that are not false, zero or empty.
    const Entry& entry = model.defaultUemSettings;
    // A change to one of these alters the behaviour for each server document that leaves the key
    // out.
    EXPECT_TRUE(entry.bp4ChecksumValidation);
    EXPECT_EQ(entry.injectionPercentage, 100000);
    EXPECT_EQ(entry.uemBeaconMaxSize, 153600);
    EXPECT_EQ(entry.autoHtmlInjectionAnalysisThreshold, 100000);
    EXPECT_EQ(entry.bp4MaxBeaconSizeKib, 1024);
    EXPECT_EQ(entry.initFeatureHash, "IC");
    EXPECT_EQ(entry.injectionMode, Entry::InjectionMode::Unset);
    EXPECT_EQ(entry.injectionStrategy, InjectionStrategy::External);
    EXPECT_EQ(entry.sameSiteCookieAttribute, SameSiteCookieAttribute::Unset);
    EXPECT_EQ(entry.ipMasking, IpMaskingMode::None);

    // Nulls everywhere change nothing either.
    EXPECT_EQ(extract(R"({"defaultUemSettings":null,"applicationConfigurations":null,
        "detectionConfiguration":null,"globalUemConfiguration":null,"uemDebuggingState":null,
        "revision":null})")
                  .model,
              ApplicationConfig());
}

TEST(UemConfigurationTest, EveryEntryKeyIsReadWithItsType)
{
    // Each value differs from the default of its member, so a key that is not read shows up in the
    // comparison. For example, enabled is false and bp4ChecksumValidation is false because both
    // default to true.
    const Extracted extracted = extract(R"({"revision":77,"defaultUemSettings":{
        "enabled":false,"ignoreDoNotTrack":true,"browserWhitelist":true,"injectionMode":"Automatic",
        "featureHash":"fh","initFeatureHash":"ifh","agentOptions":"ao","agentLocation":"al",
        "debugAgentLocation":"dal","ipWhitelist":true,"domain":"example.com","injectionPercentage":5000,
        "healthCheckEnabled":true,"beaconPath":"/bp","injectionStrategy":"dual","secureStateCookie":true,
        "sameSiteCookieAttribute":"strict","suppressStateCookie":true,"jsAgentVersion":10000000000,
        "etagSuffix":"e","jsAgentFilename":"zq-uem-core.js","jsAgentFilenameDebug":"zq-uem-core-debug.js",
        "uemBeaconMaxSize":1,"sessionReplayEnabled":true,"autoHtmlInjectionAnalysisThreshold":2,
        "serverTimingForCorrelationEnabled":true,"serverTimingForGen3Linking":true,
        "minJsAgentVersionForSessionReplay":3,"ipMasking":"Public","bp4CorsBeaconRequests":true,
        "bp4ChecksumValidation":false,"bp4MaxBeaconSizeKib":4,"gen2JsAgentActive":true,
        "gen3JsAgentActive":true}})");
    ASSERT_EQ(extracted.error, "");
    EXPECT_EQ(extracted.model.revision, 77);
    // Starts from the defaults, so the comparison also covers the members that the text does not
    // mention, which must stay untouched.
    Entry expected;
    expected.enabled = false;
    expected.ignoreDoNotTrack = expected.browserWhitelist = expected.ipWhitelist = true;
    expected.healthCheckEnabled = expected.secureStateCookie = expected.suppressStateCookie = true;
    expected.sessionReplayEnabled = expected.serverTimingForCorrelationEnabled = true;
    expected.serverTimingForGen3Linking = expected.bp4CorsBeaconRequests = true;
    expected.gen2JsAgentActive = expected.gen3JsAgentActive = true;
    expected.bp4ChecksumValidation = false;
    expected.injectionMode = Entry::InjectionMode::Automatic;
    // The texts are lower case for this enumeration, "dual", while injectionMode and ipMasking
    // expect a capital letter.
    expected.injectionStrategy = InjectionStrategy::Dual;
    expected.sameSiteCookieAttribute = SameSiteCookieAttribute::Strict;
    expected.ipMasking = IpMaskingMode::Public;
    expected.featureHash = "fh";
    expected.initFeatureHash = "ifh";
    expected.agentOptions = "ao";
    expected.agentLocation = "al";
    expected.debugAgentLocation = "dal";
    expected.domain = "example.com";
    expected.injectionPercentage = 5000;
    expected.beaconPath = "/bp";
    // Larger than any 32-bit number, so this fails if the version is ever read or stored in a
    // narrower type.
    expected.jsAgentVersion = 10000000000;
    expected.etagSuffix = "e";
    expected.jsAgentFilename = "zq-uem-core.js";
    expected.jsAgentFilenameDebug = "zq-uem-core-debug.js";
    expected.uemBeaconMaxSize = 1;
    expected.autoHtmlInjectionAnalysisThreshold = 2;
    expected.minJsAgentVersionForSessionReplay = 3;
    expected.bp4MaxBeaconSizeKib = 4;
    // Compares the whole entry, so a value that lands in the wrong member is found too.
    EXPECT_EQ(extracted.model.defaultUemSettings, expected);

    // Wrong JSON types fail the extraction; the message names the member's path.
    const std::vector<std::pair<const char*, const char*>> wrong = {
        {R"({"defaultUemSettings":{"enabled":"yes"}})", "/defaultUemSettings/enabled"},
        {R"({"defaultUemSettings":{"injectionPercentage":1.5}})",
         "/defaultUemSettings/injectionPercentage"},
        {R"({"defaultUemSettings":{"injectionPercentage":3000000000}})",
         "/defaultUemSettings/injectionPercentage"},
        {R"({"defaultUemSettings":{"jsAgentVersion":"1"}})", "/defaultUemSettings/jsAgentVersion"},
        {R"({"defaultUemSettings":{"domain":1}})", "/defaultUemSettings/domain"},
        {R"({"defaultUemSettings":{"ipMasking":1}})", "/defaultUemSettings/ipMasking"},
        {R"({"defaultUemSettings":{"injectionRules":{}}})", "/defaultUemSettings/injectionRules"},
        {R"({"defaultUemSettings":[]})", "Path: /defaultUemSettings"},
        {R"({"revision":"1"})", "/revision"},
    };
    // The number 1.5 is refused because the member is an integer. 3000000000 is refused as well,
    // although it would fit an unsigned 32-bit number, because it is above the signed limit of
    // 2147483647.
    for (const auto& [json, path] : wrong) {
        const std::string error = extract(json).error;
        // Text that was accepted by mistake gives an empty error, in which no path is found, so
        // this check also proves that the extraction failed.
        EXPECT_NE(error.find(path), std::string::npos) << json << ": " << error;
    }
}

TEST(UemConfigurationTest, EnumerationTextsAndTheFailuresOfTheStrictOnes)
{
    struct Case {
        const char* member;
        const char* error = nullptr; // nullptr: accepted
        // Called only for accepted rows. Such a row has to supply a function, because calling an
        // empty std::function throws.
        std::function<bool(const Entry&)> check = {};
    };
    using IM = Entry::InjectionMode;
    // The spellings differ by member. "Off" is a second name for Manual. The cookie attribute
    // takes "Lax" and "lax" but not "LAX". The injection strategy takes lower case only, and an
    // empty text counts as unknown. For ipMasking, "public" in lower case is an unknown text and
    // gives None. An empty initFeatureHash leaves the default "IC" in place.
    const std::vector<Case> cases = {
        {R"("injectionMode":"Off")", nullptr, [](const Entry& e) { return e.injectionMode == IM::Manual; }},
        {R"("injectionMode":"Manual")", nullptr, [](const Entry& e) { return e.injectionMode == IM::Manual; }},
        {R"("injectionMode":"Automatic")", nullptr,
         [](const Entry& e) { return e.injectionMode == IM::Automatic; }},
        {R"("injectionMode":"automatic")",
         "extract: could not extract ApplicationConfig::Entry::InjectionMode, got \"automatic\""},
        {R"("injectionStrategy":"external")", nullptr,
         [](const Entry& e) { return e.injectionStrategy == InjectionStrategy::External; }},
        {R"("injectionStrategy":"inline")", nullptr,
         [](const Entry& e) { return e.injectionStrategy == InjectionStrategy::Inline; }},
        {R"("injectionStrategy":"Inline")", "extract: unrecognized InjectionStrategy \"Inline\""},
        {R"("injectionStrategy":"")", "extract: unrecognized InjectionStrategy \"\""},
        {R"("sameSiteCookieAttribute":"Lax")", nullptr,
         [](const Entry& e) { return e.sameSiteCookieAttribute == SameSiteCookieAttribute::Lax; }},
        {R"("sameSiteCookieAttribute":"lax")", nullptr,
         [](const Entry& e) { return e.sameSiteCookieAttribute == SameSiteCookieAttribute::Lax; }},
        {R"("sameSiteCookieAttribute":"none")", nullptr,
         [](const Entry& e) { return e.sameSiteCookieAttribute == SameSiteCookieAttribute::None; }},
        {R"("sameSiteCookieAttribute":"Strict")", nullptr,
         [](const Entry& e) { return e.sameSiteCookieAttribute == SameSiteCookieAttribute::Strict; }},
        {R"("sameSiteCookieAttribute":"LAX")",
         "extract: could not extract SameSiteCookieAttribute: \"LAX\""},
        // The lenient one: unknown texts are None.
        {R"("ipMasking":"All")", nullptr, [](const Entry& e) { return e.ipMasking == IpMaskingMode::All; }},
        {R"("ipMasking":"public")", nullptr,
         [](const Entry& e) { return e.ipMasking == IpMaskingMode::None; }},
        {R"("ipMasking":"bogus")", nullptr,
         [](const Entry& e) { return e.ipMasking == IpMaskingMode::None; }},
        {R"("initFeatureHash":"")", nullptr, [](const Entry& e) { return e.initFeatureHash == "IC"; }},
    };
    // Each member is placed between two known ones, so the same document shows both what was read
    // before a failure and what was no longer read after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        // "enabled" is read before every enumeration, "gen3JsAgentActive" after all of them, and
        // the global settings after the entries.
        const Extracted extracted = extract(std::string(R"({"defaultUemSettings":{"enabled":false,)") +
                                            c.member + R"(,"gen3JsAgentActive":true},
            "globalUemConfiguration":{"environment":"prod"}})");
        const Entry& entry = extracted.model.defaultUemSettings;
        // Holds for accepted and refused rows alike: a failure does not take back the members
        // already read.
        EXPECT_FALSE(entry.enabled);
        if (c.error == nullptr) {
            EXPECT_EQ(extracted.error, "");
            EXPECT_TRUE(c.check(entry));
            EXPECT_TRUE(entry.gen3JsAgentActive);
            EXPECT_EQ(extracted.model.global.environment, "prod");
        } else {
            // Compared as a whole, so these errors consist of this text alone. Unlike the errors
            // about wrong types, they name no path.
            EXPECT_EQ(extracted.error, c.error);
            EXPECT_FALSE(entry.gen3JsAgentActive);
            // The failure ends the entire extraction and not just the entry, so the global
            // settings keep their default, the empty text, although the document has "prod".
            EXPECT_EQ(extracted.model.global.environment, "");
        }
    }
}

TEST(UemConfigurationTest, DefaultRumConfigurationIsEnabledByItsPresence)
{
    // The default is false, so the empty object alone switches the configuration on.
    EXPECT_TRUE(extract(R"({"defaultRUMConfiguration":{}})").model.defaultRUMConfiguration.enabled);
    const Extracted off = extract(R"({"defaultRUMConfiguration":{"enabled":false,"domain":"d"}})");
    // An explicit "enabled" is applied after the switching on and therefore wins.
    EXPECT_FALSE(off.model.defaultRUMConfiguration.enabled);
    EXPECT_EQ(off.model.defaultRUMConfiguration.domain, "d");
    // Null is present: the entry is switched on and then looking inside null fails.
    const Extracted null = extract(R"({"defaultRUMConfiguration":null,"revision":3})");
    EXPECT_NE(null.error.find("can only index"), std::string::npos) << null.error;
    EXPECT_TRUE(null.model.defaultRUMConfiguration.enabled);
    // The revision 3 in the text comes too late: the failure stops the reading before it.
    EXPECT_EQ(null.model.revision, -1);
}

TEST(UemConfigurationTest, ApplicationsStartFromTheDefaultSettingsAndMergeTheirOwn)
{
    // The default settings have to be read before the applications, because each application
    // begins as a copy of them. The three elements show a bare copy, a merge with nulls and
    // duplicate keys, and a replacement by lists of its own.
    const Extracted extracted = extract(R"({
        "defaultUemSettings":{"domain":"shop.example","injectionRules":[
            {"uriPattern":"/a","matcher":"Starts"},{"uriPattern":"/b","matcher":"Ends"}],
          "ipRestrictions":[{"address":"AAAAAAAAAAAAAAAAAAAAAA==","subnetmask":"AAAAAAAAAAAAAAAAAAAAAA=="}],
          "browserMatcherV3":[{"rules":[{"requestHeaderNamePattern":"UA","requestHeaderNameMatcher":"Equals",
            "requestHeaderValueMatcher":{}}]}],
          "tagAttributes":{"k":"1","async":"true"}},
        "applicationConfigurations":[
          {"applicationId":"only-id"},
          {"applicationId":"app","appAgentOptions":{"x":[1,"y"]},"uemSettings":{
            "domain":"app.example","injectionRules":[{"uriPattern":"/c"}],"ipRestrictions":null,
            "browserMatcherV3":null,"tagAttributes":{"k":"2","m":null,"n":"3","n":"4"}}},
          {"applicationId":"replacing","appAgentOptions":null,"uemSettings":{
            "ipRestrictions":[],"browserMatcherV3":[{},{"rules":null}]}}]})");
    ASSERT_EQ(extracted.error, "");
    const ApplicationConfig& model = extracted.model;
    ASSERT_EQ(model.applications.size(), 3U);

    // Only the id: the default settings otherwise, no agent options.
    Entry onlyId = model.defaultUemSettings;
    // A copy of the default entry with just the id changed is the full expectation, so a list that
    // was lost in copying would be noticed.
    onlyId.applicationId = "only-id";
    EXPECT_EQ(model.applications[0], onlyId);
    // A missing key leaves the text empty, while an explicit null is kept as the text "null", as
    // the third application shows.
    EXPECT_EQ(model.applications[0].appAgentOptions, "");

    const Entry& app = model.applications[1];
    EXPECT_EQ(app.applicationId, "app");
    // The options are kept as JSON text and not broken up, so nested values of any type pass
    // through.
    EXPECT_EQ(app.appAgentOptions, R"({"x":[1,"y"]})");
    EXPECT_EQ(app.domain, "app.example");
    // Injection rules are appended behind the defaults' two.
    ASSERT_EQ(app.injectionRules.size(), 3U);
    // The order matters to this check: the two copied rules come first and the application's own
    // rule last.
    EXPECT_EQ(app.injectionRules[0].uriMatcher.pattern, "/a");
    EXPECT_EQ(app.injectionRules[1].uriMatcher.pattern, "/b");
    EXPECT_EQ(app.injectionRules[2].uriMatcher.pattern, "/c");
    // A null ipRestrictions clears the copied list; a null browserMatcherV3 keeps it.
    EXPECT_TRUE(app.ipRestrictions.empty());
    // The null in this application's settings is treated like a missing key here, unlike the one
    // for ipRestrictions.
    EXPECT_EQ(app.browserMatchers, model.defaultUemSettings.browserMatchers);
    ASSERT_EQ(app.browserMatchers.size(), 1U);
    // The first value of a key wins; null is the empty text.
    const std::map<std::string, std::string> attributes = {
        {"async", "true"}, {"k", "1"}, {"m", ""}, {"n", "3"}};
    // The map starts with k=1 and async=true from the defaults. The application's k=2 is ignored
    // because k exists, m=null becomes the empty text, and of n=3 and n=4 the first stays.
    EXPECT_EQ(app.tagAttributes, attributes);

    const Entry& replacing = model.applications[2];
    EXPECT_EQ(replacing.appAgentOptions, "null");
    // An empty list clears the copied restrictions just as null does.
    EXPECT_TRUE(replacing.ipRestrictions.empty());
    // Elements without rules still count as browser matchers.
    ASSERT_EQ(replacing.browserMatchers.size(), 2U);
    // The application's list replaces the one copied matcher and is not appended to it: two
    // elements in the text give two matchers, with no rules in either.
    EXPECT_TRUE(replacing.browserMatchers[0].empty());
    EXPECT_TRUE(replacing.browserMatchers[1].empty());

    // The defaults themselves are as given.
    EXPECT_EQ(model.defaultUemSettings.ipRestrictions.size(), 1U);
    // The applications worked on copies. Appending /c or clearing the restrictions has not reached
    // the defaults, which the next application would otherwise inherit.
    EXPECT_EQ(model.defaultUemSettings.injectionRules.size(), 2U);

    // Tag attributes of another type fail; an application element must be an object.
    EXPECT_NE(extract(R"({"defaultUemSettings":{"tagAttributes":{"k":1}}})").error.find(
                  "/defaultUemSettings/tagAttributes/k"),
              std::string::npos);
    // The attributes have to be an object, since each one needs a key.
    EXPECT_NE(extract(R"({"defaultUemSettings":{"tagAttributes":["k"]}})").error, "");
    // The first element is valid, so the failure comes from the text "b" in second place.
    const Extracted notObject = extract(R"({"applicationConfigurations":[{"applicationId":"a"},"b"]})");
    EXPECT_NE(notObject.error.find("can only index"), std::string::npos) << notObject.error;
    // The copy was appended before the element was looked into.
    EXPECT_EQ(notObject.model.applications.size(), 2U);
}

TEST(UemConfigurationTest, GlobalSettingsListsVersionsAndOrigins)
{
    const Extracted extracted = extract(R"({"detectionConfiguration":{"detectionRules":[
          {"targetServicePattern":"t","filterConfig":{"domain":"d","domainMatch":"withinDomain"}}]},
        "globalUemConfiguration":{
          "hostDetectionHeaders":["X-Forwarded-Host"],"schemeDetectionHeaders":["X-Forwarded-Proto"],
          "clientIPDetectionHeaders":["X-Forwarded-For","X-Real-IP"],"jsAgentUrl":"/js","jsAgentDebugUrl":"/jsd",
          "beaconUrl":"/rb","beaconUrls":["/rb1","/rb2"],"injectionPreventingRequestURISuffixes":[".css"],
          "sendJavaScriptAgentCompressed":false,"captureBeaconRequestHeaders":["h"],
          "captureBeaconCookies":["c"],"sessionStateVersion":3,"applicationHeaderFormatVersion":2,
          "environment":"env","requestHeaderRules":[{"requestHeaderName":"X-Mon","pattern":"1",
            "match":"Equals","matchCaseSensitive":true,"behavior":["ignoreRestrictions"]}],
          "beaconOriginConfig":{"whitelistEnabled":true,"whitelistRules":[
            {"pattern":"Example.com","match":"Ends","matchCaseSensitive":false}]},
          "serverTimingOriginConfig":{"whitelistEnabled":false,"whitelistRules":[]},
          "sessionReplayBeaconContentTypes":["text/plain"],"environmentAgentOptions":{"a":true},
          "beaconProtocol3Enabled":true,"beaconProtocol4Enabled":true,
          "beaconProtocol4EndpointSfmEnabled":true,"rejectBeaconsWithoutOriginHeader":true,
          "minJsAgentVersion":"1.2","sessionCookieName":"s","pageContextCookieName":"p",
          "visitorCookieName":"v"},
        "uemDebuggingState":{"clientIpFilter":["10.0.0.1"],"sessionIdFilter":["s1"],
          "debugJavaScriptAgent":true,"debugSendEmptyJavaScriptAgent":true,
          "debugPageEnabledOnBeaconURI":true,"debugJavaScriptAgentConfigBP4":true,
          "debugBeaconResponseBP4":true}})");
    ASSERT_EQ(extracted.error, "");
    const GlobalUemConfiguration& global = extracted.model.global;
    // The text also has serverTimingOriginConfig, switched off and without rules. That equals the
    // default, so nothing is set for it here.
    GlobalUemConfiguration expected;
    expected.hostDetectionHeaders = {"X-Forwarded-Host"};
    expected.schemeDetectionHeaders = {"X-Forwarded-Proto"};
    expected.clientIPDetectionHeaders = {"X-Forwarded-For", "X-Real-IP"};
    expected.jsAgentUrl = "/js";
    expected.jsAgentDebugUrl = "/jsd";
    expected.beaconUrl = "/rb";
    expected.beaconUrls = {"/rb1", "/rb2"};
    expected.injectionPreventingRequestURISuffixes = {".css"};
    expected.sendJavaScriptAgentCompressed = false;
    expected.captureBeaconRequestHeaders = {"h"};
    expected.captureBeaconCookies = {"c"};
    expected.environment = "env";
    RequestHeaderRule rule;
    rule.requestHeaderName = "X-Mon";
    // The third argument has the opposite sense of the JSON member: matchCaseSensitive true
    // becomes false.
    rule.matcher = StringMatcher("1", MatchOperator::Equals, false);
    // The list of behaviour names in the text is folded into one number made of flag bits.
    rule.behavior = RequestHeaderRule::IGNORE_RESTRICTIONS;
    expected.requestHeaderRules = {rule};
    expected.beaconOrigin.whitelistEnabled = true;
    // With matchCaseSensitive false the flag is true and the pattern is held in lower case:
    // "Example.com" becomes "example.com". Comparing with the spelling of the text would fail.
    expected.beaconOrigin.whitelistRules = {StringMatcher("example.com", MatchOperator::Ends, true)};
    expected.sessionReplayBeaconContentTypes = {"text/plain"};
    // Kept as JSON text, like the agent options of an application.
    expected.environmentAgentOptions = R"({"a":true})";
    expected.beaconProtocol3Enabled = expected.beaconProtocol4Enabled = true;
    expected.beaconProtocol4EndpointSfmEnabled = expected.rejectBeaconsWithoutOriginHeader = true;
    expected.minJsAgentVersion = "1.2";
    expected.sessionCookieName = "s";
    expected.pageContextCookieName = "p";
    expected.visitorCookieName = "v";
    // Both versions stay 0, whatever the server says.
    EXPECT_EQ(global, expected);

    // Built from the defaults in the same way, so a debugging flag that is not listed here would
    // have to be off.
    UemDebuggingState debugging;
    debugging.clientIpFilter = {"10.0.0.1"};
    debugging.sessionIdFilter = {"s1"};
    debugging.debugJavaScriptAgent = debugging.debugSendEmptyJavaScriptAgent = true;
    debugging.debugPageEnabledOnBeaconURI = debugging.debugJavaScriptAgentConfigBP4 = true;
    debugging.debugBeaconResponseBP4 = true;
    EXPECT_EQ(extracted.model.debuggingState, debugging);
    ASSERT_EQ(extracted.model.detectionRules.size(), 1U);
    // The filter in the text names only "domain" and "domainMatch", and the target follows from
    // that.
    EXPECT_EQ(extracted.model.detectionRules[0].filter.target, MatchTarget::Domain);

    // Failures and what they leave behind.
    struct Failure {
        const char* global;
        const char* error; // a part of the error text
        // May be empty for rows where only the error text matters.
        std::function<void(const GlobalUemConfiguration&)> check;
    };
    // The first row shows that sessionStateVersion is still checked for its type, although its
    // value never reaches the model.
    const std::vector<Failure> failures = {
        {R"({"sessionStateVersion":"3"})", "/globalUemConfiguration/sessionStateVersion", {}},
        {R"({"environment":"e","beaconOriginConfig":{"whitelistEnabled":true}})",
         "rapidjsonutil::Extractor: cannot find \"whitelistRules\". Path: "
         "/globalUemConfiguration/beaconOriginConfig",
         [](const GlobalUemConfiguration& g) {
             // The environment is read before the origin settings, so it survives their failure.
             EXPECT_EQ(g.environment, "e");
             // The text says true, but the missing whitelistRules stops the reading before the
             // flag is stored.
             EXPECT_FALSE(g.beaconOrigin.whitelistEnabled);
         }},
        {R"({"serverTimingOriginConfig":null})", "can only index", {}},
        // A whitelist rule that fails leaves a default matcher at the end of the list.
        {R"({"beaconOriginConfig":{"whitelistEnabled":true,"whitelistRules":[
            {"pattern":"a","match":"Equals","matchCaseSensitive":true},{"pattern":"b"}]}})",
         "cannot find \"match\"",
         [](const GlobalUemConfiguration& g) {
             // Here the rules are present and only one of them is bad, so the flag has already
             // been stored as true.
             EXPECT_TRUE(g.beaconOrigin.whitelistEnabled);
             // An element is appended first and filled afterwards. The second rule lacks "match",
             // so its pattern "b" does not reach the list and a default matcher is left behind.
             EXPECT_EQ(g.beaconOrigin.whitelistRules,
                       (std::vector<StringMatcher>{StringMatcher("a", MatchOperator::Equals, false),
                                                   StringMatcher()}));
         }},
        // A request-header rule that fails stays at the end, partly filled.
        {R"({"requestHeaderRules":[{"requestHeaderName":"X","match":"Starts","matchCaseSensitive":true,
            "behavior":["enableDebugLog","nope"]}]})",
         "unknown behavior \"nope\". Path: /globalUemConfiguration/requestHeaderRules/0/behavior/1",
         [](const GlobalUemConfiguration& g) {
             // The rule is in the list before it is complete. The name and the bit of the first
             // behaviour are already set when "nope" fails.
             ASSERT_EQ(g.requestHeaderRules.size(), 1U);
             EXPECT_EQ(g.requestHeaderRules[0].requestHeaderName, "X");
             EXPECT_EQ(g.requestHeaderRules[0].behavior,
                       static_cast<std::uint32_t>(RequestHeaderRule::ENABLE_DEBUG_LOG));
         }},
        {R"({"hostDetectionHeaders":["a",1]})", "/globalUemConfiguration/hostDetectionHeaders/1",
         [](const GlobalUemConfiguration& g) {
             // List elements are taken over one at a time, so the text before the wrong number
             // stays.
             EXPECT_EQ(g.hostDetectionHeaders, std::vector<std::string>{"a"});
         }},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.global);
        // The debugging state is read after the global settings, so its flag shows whether the
        // extraction really ended at the failure.
        const Extracted failed =
            extract(std::string(R"({"globalUemConfiguration":)") + f.global +
                    R"(,"uemDebuggingState":{"debugJavaScriptAgent":true}})");
        EXPECT_NE(failed.error.find(f.error), std::string::npos) << failed.error;
        // Nothing after the failure was read.
        EXPECT_FALSE(failed.model.debuggingState.debugJavaScriptAgent);
        // Calling an empty std::function would throw, so rows without a check are skipped.
        if (f.check) {
            f.check(failed.model.global);
        }
    }
    // The agent options are the member's JSON text, null included.
    EXPECT_EQ(extract(R"({"globalUemConfiguration":{"environmentAgentOptions":null}})")
                  .model.global.environmentAgentOptions,
              "null");
    // A text value keeps its quotes, because the JSON form is stored and not the bare value x.
    EXPECT_EQ(extract(R"({"globalUemConfiguration":{"environmentAgentOptions":"x"}})")
                  .model.global.environmentAgentOptions,
              "\"x\"");
}

TEST(UemConfigurationTest, RebuildStartsFromTheDefaultsAndTextsThatAreNoJsonLeaveThem)
{
    // One model is reused for all calls below, so anything left over from an earlier document
    // would show.
    ApplicationConfig model;
    rebuildUemModel(model, R"({"revision":5,"applicationConfigurations":[{"applicationId":"a"}]})");
    ASSERT_EQ(model.applications.size(), 1U);
    // Never merged with what it held.
    rebuildUemModel(model, R"({"applicationConfigurations":[{"applicationId":"b"}]})");
    // One application and not two: the model is reset before the new text is read.
    ASSERT_EQ(model.applications.size(), 1U);
    EXPECT_EQ(model.applications[0].applicationId, "b");
    // The second text has no revision, so the 5 of the first one must not remain.
    EXPECT_EQ(model.revision, -1);

    // Brackets in balance, so this is well-formed JSON and can only be refused for its 1025 levels
    // of nesting.
    const std::string deep = std::string(1025, '[') + std::string(1025, ']');
    // Four texts that do not pass the parser: one cut off, one empty, one nested too deeply and
    // one with more text after the document.
    for (const std::string& text : {std::string("{\"revision\":"), std::string(""), deep,
                                    std::string("{} trailing")}) {
        // Puts a revision into the model before each text. Without that, a call that left the
        // model untouched would look the same as one that reset it.
        rebuildUemModel(model, R"({"revision":5})");
        EXPECT_THROW(rebuildUemModel(model, text), rapidjsonutil::Error) << text.substr(0, 20);
        // The reset also happens when parsing fails, so a caller that wants to keep its old model
        // has to rebuild into another object.
        EXPECT_EQ(model, ApplicationConfig());
    }
    // A root that is no object cannot be looked into.
    const Extracted array = extract("[]");
    // An empty array is valid JSON, so this error comes from the extraction and not from the
    // parser.
    EXPECT_NE(array.error.find("can only index"), std::string::npos) << array.error;
}

TEST(UemConfigurationTest, RawHolderRoundTripsThroughItsCacheFile)
{
    // Declared first, so it is destroyed last and APR stays initialised for as long as the objects
    // below exist.
    util::AprInitializer apr;
    pathtest::ScratchDirectory scratch;
    const std::string path = scratch.path().string() + "/uemConfiguration";

    UemConfiguration::Message message = PROTOCOLS__MESSAGES__CONFIGURATION__UEM_CONFIGURATION__INIT;
    message.revision = 42;
    // Not const, because the generated struct wants a plain char pointer to the text.
    std::string json = R"({"revision":42})";
    message.json = json.data();
    const UemConfiguration received(message);
    EXPECT_EQ(received.getRevision(), 42);
    EXPECT_EQ(received.getJson(), json);

    received.writeToFile(path);
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so the mode has to be 0644 exactly.
    struct stat status{};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644U);
    UemConfiguration loaded;
    // A holder without a message has revision 0, while a model without a revision has -1.
    EXPECT_EQ(loaded.getRevision(), 0);
    loaded.readFromFile(path);
    // The holder had 0 and no text before, so both values can only come from the file.
    EXPECT_EQ(loaded.getRevision(), 42);
    EXPECT_EQ(loaded.getJson(), json);

    // Bytes that are no such message, or no file: the holder keeps what it held.
    pathtest::writeFile(path, std::string("\x0a\x05", 2));
    try {
        loaded.readFromFile(path);
        // Reached only if no exception was thrown. Without this line a successful parse would go
        // unnoticed.
        ADD_FAILURE() << "parsed";
    } catch (const std::invalid_argument& e) {
        // A file that cannot be parsed and one that cannot be read give different exception types,
        // so a caller can tell them apart: std::invalid_argument is not derived from
        // std::runtime_error.
        EXPECT_STREQ(e.what(), "Failed to parse.");
    }
    EXPECT_THROW(loaded.readFromFile(path + ".missing"), std::runtime_error);
    // Both failed reads have left the holder as it was, so its values may only be replaced once
    // the new content is parsed.
    EXPECT_EQ(loaded.getRevision(), 42);
    EXPECT_EQ(loaded.getJson(), json);
}

} // namespace uemconfigurationtest
