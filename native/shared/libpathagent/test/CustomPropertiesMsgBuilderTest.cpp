#include <agent/customprops/CustomPropertiesMsgBuilder.h>

#include <agent/communication/MessageAllocator.h>
#include <agent/communication/OutOfMessageBuffersException.h>
#include <util/ProcessGroupIdResult.h>
#include <util/RuntimeConfig.h>

#include <zarudazuzidavazir/pg/PgIdKeys.h>

#include "CustomPropertiesTestSupport.h"

#include <EnvironmentTestSupport.h>
#include <LogTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using agent::customprops::CustomPropertiesMsgBuilder;
using agent::customprops::KeyValueMap;
using agent::customprops::PlatformLabelReaders;
using testing::ElementsAre;

/// Every variable the builder reads, removed; a case sets its own on top.
std::vector<envtest::Variable> cleanEnvironment(std::vector<envtest::Variable> own)
{
    std::vector<envtest::Variable> table = {{"ZQ_TAGS", nullptr},
                                            {"ZEMBO_TAGS", nullptr},
                                            {"VCAP_SERVICES", nullptr},
                                            {"GAE_INSTANCE", nullptr},
                                            {"GAE_MEMORY_MB", nullptr},
                                            {"GAE_SERVICE", nullptr},
                                            {"GAE_VERSION", nullptr},
                                            {"GOOGLE_CLOUD_PROJECT", nullptr},
                                            {"ZQ_APPLICATION_NAME", nullptr},
                                            {"ZQ_RELEASE_PRODUCT", nullptr},
                                            {"ZQ_APPLICATION_RELEASE_VERSION", nullptr},
                                            {"ZQ_RELEASE_VERSION", nullptr},
                                            {"ZQ_APPLICATION_BUILD_VERSION", nullptr},
                                            {"ZQ_RELEASE_BUILD_VERSION", nullptr},
                                            {"ZQ_APPLICATION_ENVIRONMENT", nullptr},
                                            {"ZQ_RELEASE_STAGE", nullptr}};
    table.insert(table.end(), own.begin(), own.end());
    return table;
}

std::vector<envtest::Variable> appEngine()
{
    return {{"GAE_INSTANCE", "i-1"},
            {"GAE_MEMORY_MB", "256"},
            {"GAE_SERVICE", "default"},
            {"GAE_VERSION", "v7"},
            {"GOOGLE_CLOUD_PROJECT", "proj"}};
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

class CustomPropertiesMsgBuilderTest : public ::testing::Test {
protected:
    CustomPropertiesMsgBuilderTest()
    {
        result->groupId = 0x11;
        result->groupInstanceId = 0x22;
    }

    /// Adds a calculation input to the instance's item list.
    void addItem(std::uint32_t key, const char* value)
    {
        PgIdItem& item = result->cgiItems.items[result->cgiItems.count++];
        item.key = key;
        item.value = const_cast<char*>(value);
        item.text = item.value;
    }

    /// Fakes for the platform readers, which also write what they were asked into `asked`.
    PlatformLabelReaders fakeReaders(std::vector<std::string>& asked)
    {
        PlatformLabelReaders readers = agent::customprops::platformLabelReaders();
        readers.kubernetes = [this, &asked](const std::atomic_bool&, const char* pod,
                                            KeyValueMap& labels, KeyValueMap& annotations) {
            asked.push_back(fmt::format("kubernetes {}", pod != nullptr ? pod : "<null>"));
            labels = podLabels;
            annotations = podAnnotations;
            if (!podFailure.empty()) {
                throw std::runtime_error(podFailure);
            }
        };
        readers.googleComputeEngine = [this, &asked](const std::atomic_bool&, util::Log* log,
                                                     std::vector<std::string>& tags,
                                                     KeyValueMap& attributes) {
            asked.push_back(fmt::format("gce log={}", log != nullptr));
            if (!gceFound) {
                return false;
            }
            tags = gceTags;
            attributes = gceAttributes;
            return true;
        };
        return readers;
    }

    /// In a child with the environment table: the builder made there, initialised, and asked
    /// `runs` times; the lines of each message, "(nothing)" for none, then what the readers were
    /// asked and the log lines.
    std::vector<std::string> buildInChild(const std::vector<envtest::Variable>& own, int runs = 1)
    {
        return splitLines(envtest::inChildWith(cleanEnvironment(own), [this, runs] {
            std::vector<std::string> asked;
            CustomPropertiesMsgBuilder builder(result.get(), nullptr, fakeReaders(asked));
            builder.init(&log, customProperties, debugSwitch);
            agent::communication::MessageAllocator allocator(1 << 22);
            std::string text;
            for (int run = 0; run < runs; ++run) {
                auto message = builder.addCustomProperties(allocator, {});
                if (message == nullptr) {
                    text += "(nothing)\n";
                    continue;
                }
                for (const std::string& line :
                     customproptest::describe(customproptest::pack(*message))) {
                    text += line + "\n";
                }
            }
            for (const std::string& line : asked) {
                text += "asked " + line + "\n";
            }
            for (const logtest::RecordingLog::Line& line : log.lines()) {
                text += fmt::format("log {} {}\n", line.level, line.text);
            }
            return text;
        }));
    }

    std::unique_ptr<ProcessGroupIdResult> result = std::make_unique<ProcessGroupIdResult>();
    KeyValueMap customProperties;
    util::RuntimeBooleanProperty debugSwitch;
    KeyValueMap podLabels;
    KeyValueMap podAnnotations;
    std::string podFailure;
    bool gceFound = true;
    std::vector<std::string> gceTags;
    KeyValueMap gceAttributes;
    logtest::RecordingLog log;
};

TEST(CustomPropertiesValueCut, LongValuesAreCutToCharactersWhereTheTextStaysUtf8)
{
    using agent::customprops::cutValue;
    const std::string e = "\xC3\xA9"; // two bytes, one character
    std::string twoByteRun;
    for (int i = 0; i < 2100; ++i) {
        twoByteRun += e;
    }
    struct Case {
        const char* name;
        std::string value;
        std::size_t expected;
    } cases[] = {
        {"at the limit, whole", std::string(4096, 'a'), 4096},
        {"short with bad bytes, whole", "a\xFF\x80", 3},
        {"5000 ASCII bytes", std::string(5000, 'a'), 4096},
        {"characters, not bytes, counted", twoByteRun + std::string(3000, 'x'), 4200 + 1996},
        {"0xFF stops the walk", std::string(10, 'a') + "\xFF" + std::string(5000, 'b'), 10},
        {"a stray continuation byte", std::string(7, 'a') + "\x80" + std::string(5000, 'b'), 7},
        {"a five-byte lead", std::string(3, 'a') + "\xF8\x88\x80\x80\x80" + std::string(5000, 'b'),
         3},
        {"an incomplete last sequence", twoByteRun + "\xE2\x82", 4200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cutValue(c.value).size(), c.expected) << c.name;
        EXPECT_EQ(cutValue(c.value), std::string_view(c.value).substr(0, c.expected)) << c.name;
    }
}

TEST(CustomPropertiesTags, TagsSplitAtBlanksAndTheFirstValueOfAKeyWins)
{
    EXPECT_EQ(agent::customprops::parseEnvironmentTags("team=a  bare owner=x=y = team=b"),
              (KeyValueMap{{"bare", ""}, {"owner", "x=y"}, {"team", "a"}}));
    EXPECT_TRUE(agent::customprops::parseEnvironmentTags("").empty());
}

TEST_F(CustomPropertiesMsgBuilderTest, GroupsFollowTheirOrderForTheGroupThenTheInstance)
{
    addItem(PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME, "web");
    addItem(PG_ID_CALC_INPUT_KEY_KUBERNETES_FULLPODNAME, "web-5f7d");
    podLabels = {{"app", "shop"}};
    podAnnotations = {{"owner", "team-a"}};
    customProperties = {{"cost", "42"}};
    std::vector<envtest::Variable> own = {{"ZQ_TAGS", "zone=eu bare zone=us"},
                                          {"ZQ_APPLICATION_NAME", "checkout"}};
    for (const envtest::Variable& variable : appEngine()) {
        own.push_back(variable);
    }
    EXPECT_THAT(
        buildInChild(own),
        ElementsAre("PG 0x11 tag 2 ZQ_APPLICATION_NAME=checkout",
                    "PG 0x11 tag 2 bare=", "PG 0x11 tag 2 zone=eu", "PG 0x11 tag 4 app=shop",
                    "PG 0x11 meta 2 cost=42", "PG 0x11 meta 1 owner=team-a",
                    "PG 0x11 meta 2 GAE_INSTANCE=i-1", "PG 0x11 meta 2 GAE_SERVICE=default",
                    "PG 0x11 meta 2 GAE_VERSION=v7", "PG 0x11 meta 2 GOOGLE_CLOUD_PROJECT=proj",
                    "PGI 0x22 tag 2 ZQ_APPLICATION_NAME=checkout",
                    "PGI 0x22 tag 2 bare=", "PGI 0x22 tag 2 zone=eu", "PGI 0x22 tag 4 app=shop",
                    "PGI 0x22 meta 2 cost=42", "PGI 0x22 meta 1 owner=team-a",
                    "PGI 0x22 meta 2 GAE_INSTANCE=i-1", "PGI 0x22 meta 2 GAE_SERVICE=default",
                    "PGI 0x22 meta 2 GAE_VERSION=v7", "PGI 0x22 meta 2 GOOGLE_CLOUD_PROJECT=proj",
                    "PGI 0x22 version GAE_VERSION=v7", "asked kubernetes web-5f7d"));
}

TEST_F(CustomPropertiesMsgBuilderTest, AppEngineDataNeedsEveryOneOfItsVariables)
{
    customProperties = {{"cost", "42"}};
    for (const char* missing : {"GOOGLE_CLOUD_PROJECT", "GAE_MEMORY_MB"}) {
        std::vector<envtest::Variable> own = appEngine();
        own.push_back({missing, nullptr});
        EXPECT_THAT(buildInChild(own),
                    ElementsAre("PG 0x11 meta 2 cost=42", "PGI 0x22 meta 2 cost=42"))
            << missing;
    }
}

TEST_F(CustomPropertiesMsgBuilderTest, NothingToAddGivesNoMessage)
{
    // A pod without labels or annotations, and nothing else.
    addItem(PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME, "web");
    EXPECT_THAT(buildInChild({}), ElementsAre("(nothing)", "asked kubernetes <null>"));
}

TEST_F(CustomPropertiesMsgBuilderTest, CloudFoundryLabelsComeFromTheServicesReadAtConstruction)
{
    addItem(PG_ID_CALC_INPUT_KEY_CLOUD_FOUNDRY_APP_NAME, "shop");
    // Kubernetes is named later among the inputs: the first platform input decides.
    addItem(PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME, "web");
    EXPECT_THAT(buildInChild({{"VCAP_SERVICES",
                               R"({"user-provided":[{"name":"my-vostrelan-tags","credentials":)"
                               R"({"tag:team":"a","meta-data:owner":"b"}}]})"}}),
                ElementsAre("PG 0x11 tag 3 team=a", "PG 0x11 meta 4 owner=b",
                            "PGI 0x22 tag 3 team=a", "PGI 0x22 meta 4 owner=b"));
}

TEST_F(CustomPropertiesMsgBuilderTest, AStandaloneProcessOnNoPlatformSendsItsGoogleInstanceData)
{
    result->standalone = 1;
    gceTags = {"http-server", "db"};
    gceAttributes = {{"cluster-name", "c1"}};
    EXPECT_THAT(buildInChild({}),
                ElementsAre("PG 0x11 tag 5 db=", "PG 0x11 tag 5 http-server=",
                            "PG 0x11 meta 5 cluster-name=c1", "PGI 0x22 tag 5 db=",
                            "PGI 0x22 tag 5 http-server=", "PGI 0x22 meta 5 cluster-name=c1",
                            "asked gce log=false"));

    // No metadata host: no labels. A process that is not standalone is not asked at all.
    gceFound = false;
    EXPECT_THAT(buildInChild({}), ElementsAre("(nothing)", "asked gce log=false"));
    result->standalone = 0;
    EXPECT_THAT(buildInChild({}), ElementsAre("(nothing)"));
}

TEST_F(CustomPropertiesMsgBuilderTest, ALongLabelValueIsSentAsItsFirst4096Bytes)
{
    addItem(PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME, "web");
    static const std::string longValue(5000, 'v');
    podLabels = {{"big", longValue}};
    podAnnotations = {{"note", longValue}};
    EXPECT_THAT(buildInChild({{"ZQ_TAGS", ("t=" + longValue).c_str()}}),
                ElementsAre("PG 0x11 tag 2 t=<4096 bytes>", "PG 0x11 tag 4 big=<4096 bytes>",
                            "PG 0x11 meta 1 note=<4096 bytes>", "PGI 0x22 tag 2 t=<4096 bytes>",
                            "PGI 0x22 tag 4 big=<4096 bytes>", "PGI 0x22 meta 1 note=<4096 bytes>",
                            "asked kubernetes <null>"));
}

TEST_F(CustomPropertiesMsgBuilderTest, AFailedPodReadingIsLoggedOnceAndWhatWasReadIsSent)
{
    addItem(PG_ID_CALC_INPUT_KEY_KUBERNETES_BASEPODNAME, "web");
    podLabels = {{"app", "shop"}};
    podAnnotations = {{"owner", "team-a"}};
    podFailure = "HTTP Error: 403";
    // The annotations lose their source; the failure is told once at info level.
    EXPECT_THAT(buildInChild({}, 2),
                ElementsAre("PG 0x11 tag 4 app=shop", "PG 0x11 meta 0 owner=team-a",
                            "PGI 0x22 tag 4 app=shop", "PGI 0x22 meta 0 owner=team-a",
                            "PG 0x11 tag 4 app=shop", "PG 0x11 meta 0 owner=team-a",
                            "PGI 0x22 tag 4 app=shop", "PGI 0x22 meta 0 owner=team-a",
                            "asked kubernetes <null>", "asked kubernetes <null>",
                            "log 4 CustomPropertiesMsgBuilder: HTTP Error: 403"));

    // With the debug switch on, every failure is told at debug level.
    util::RuntimeConfig runtime;
    debugSwitch = runtime.registerBoolean("debugLogCustomPropertiesNative", true);
    podLabels.clear();
    podAnnotations.clear();
    EXPECT_THAT(buildInChild({}, 2),
                ElementsAre("(nothing)", "(nothing)", "asked kubernetes <null>",
                            "asked kubernetes <null>",
                            "log 7 CustomPropertiesMsgBuilder: HTTP Error: 403",
                            "log 7 CustomPropertiesMsgBuilder: HTTP Error: 403"));
}

TEST_F(CustomPropertiesMsgBuilderTest, TheDebugSwitchLendsTheLogToTheGoogleReader)
{
    result->standalone = 1;
    util::RuntimeConfig runtime;
    debugSwitch = runtime.registerBoolean("debugLogCustomPropertiesNative", true);
    EXPECT_THAT(buildInChild({}), ElementsAre("(nothing)", "asked gce log=true"));
}

TEST_F(CustomPropertiesMsgBuilderTest, TechnologiesGoToTheInstanceWithTheirCharacterSets)
{
    const std::vector<agent::ProcessGroupTechnology> technologies = {
        {28, basics::string::EncodedString(std::string("CPython"), 1209),
         basics::string::EncodedString(std::string("3.11.7"), 1208)},
        {208, basics::string::EncodedString(std::string("glibc"), 1209),
         basics::string::EncodedString(std::string(), 1209)}};
    CustomPropertiesMsgBuilder builder(result.get(), nullptr, {});
    agent::communication::MessageAllocator allocator(1 << 20);
    Customprops__CustomProperties* message =
        builder.createProcessGroupTechnologies(allocator, technologies);
    ASSERT_NE(message, nullptr);
    EXPECT_THAT(customproptest::describe(customproptest::pack(*message)),
                ElementsAre("content 119", "PGI 0x22 tech 28 CPython/3.11.7(1208)",
                            "PGI 0x22 tech 208 glibc/"));
    agent::communication::MessageAllocator::freeMessage(&message->base, allocator);
    EXPECT_EQ(allocator.getAllocatedSize(), 0U);
}

TEST_F(CustomPropertiesMsgBuilderTest, AnExhaustedAllocatorThrowsAndKeepsNothing)
{
    const std::vector<agent::ProcessGroupTechnology> technologies(
        20, {28, basics::string::EncodedString(std::string("CPython")),
             basics::string::EncodedString(std::string("3.11"))});
    customProperties = {{"a", "1"}, {"b", "2"}, {"c", std::string(3000, 'c')}};
    CustomPropertiesMsgBuilder builder(result.get(), nullptr, {});
    builder.init(&log, customProperties, debugSwitch);
    // Sizes from nothing up to enough: every refusal on the way gives all back.
    bool technologiesBuilt = false;
    bool propertiesBuilt = false;
    for (std::uint64_t size = 0; size <= 16384 && !(technologiesBuilt && propertiesBuilt);
         size += 64) {
        agent::communication::MessageAllocator allocator(size);
        try {
            Customprops__CustomProperties* message =
                builder.createProcessGroupTechnologies(allocator, technologies);
            agent::communication::MessageAllocator::freeMessage(&message->base, allocator);
            technologiesBuilt = true;
        } catch (const agent::communication::OutOfMessageBuffersException&) {
        }
        EXPECT_EQ(allocator.getAllocatedSize(), 0U) << size;
        try {
            auto message = builder.addCustomProperties(allocator, {});
            ASSERT_NE(message, nullptr);
            propertiesBuilt = true;
        } catch (const agent::communication::OutOfMessageBuffersException&) {
        }
        EXPECT_EQ(allocator.getAllocatedSize(), 0U) << size;
    }
    EXPECT_TRUE(technologiesBuilt);
    EXPECT_TRUE(propertiesBuilt);
}

} // namespace
