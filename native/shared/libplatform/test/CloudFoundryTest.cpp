#include <virtualization/paas/Json.h>
#include <virtualization/paas/cf/CloudFoundry.h>

#include <basics/hash/MurmurHash.h>
#include <util/BaseException.h>

#include <EnvironmentTestSupport.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cloudfoundrytest {

namespace cf = virtualization::paas::cf;
using envtest::Variable;

std::vector<Variable> onlyThese(const std::vector<Variable>& own)
{
    std::vector<Variable> table = {{"VCAP_APPLICATION", nullptr}, {"VCAP_SERVICES", nullptr}};
    table.insert(table.end(), own.begin(), own.end());
    return table;
}

std::string shown(const std::optional<std::string>& text)
{
    return text ? fmt::format("'{}'", *text) : "-";
}

/// The record in one line, or the exception's plain message.
std::string dataReading()
{
    try {
        const cf::CloudFoundryData d = cf::getCloudFoundryData(nullptr);
        return fmt::format("space={} app={} spaceId={} appId={} index={} org={} orgId={}",
                           shown(d.spaceName), shown(d.applicationName), shown(d.verbatimSpaceId),
                           shown(d.verbatimAppId), shown(d.instanceIndex),
                           shown(d.organizationName), shown(d.organizationId));
    } catch (const std::exception& e) {
        return "throws " + util::getExceptionMessage(e);
    }
}

TEST(CloudFoundryTest, ApplicationDataFromEnvironmentTables)
{
    const struct {
        const char* name;
        const char* application;
        const char* expected;
    } cases[] = {
        {"unset", nullptr, "throws Could not read VCAP_APPLICATION"},
        {"not JSON", "{", "throws Could not parse VCAP_APPLICATION"},
        {"an array", "[1]", "throws Could not parse VCAP_APPLICATION"},
        {"no key known", "{\"x\":1}",
         "space=- app=- spaceId=- appId=- index=- org=- orgId=-"},
        {"every key",
         R"({"space_name":"dev","application_name":"shop","space_id":"s-1",)"
         R"("application_id":"a-1","instance_index":3,"organization_name":"acme",)"
         R"("organization_id":"o-1","limits":{"mem":512}})",
         "space='dev' app='shop' spaceId='s-1' appId='a-1' index='3' org='acme' orgId='o-1'"},
        {"null, another type and index 0",
         R"({"space_name":null,"application_name":42,"instance_index":0})",
         "space=- app='' spaceId=- appId=- index='0' org=- orgId=-"},
        {"an index given as text", R"({"instance_index":"0"})",
         "throws rapidjsonutil::Extractor: cannot extract int when type is 5. Path: "
         "/instance_index"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envtest::inChildWith(onlyThese({{"VCAP_APPLICATION", c.application}}),
                                       dataReading),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(envtest::inChildWith(onlyThese({{"VCAP_APPLICATION", ""}}),
                                   [] { return fmt::format("{}", cf::isCloudFoundry()); }),
              "true")
        << "set counts, whatever the value";
    EXPECT_EQ(envtest::inChildWith(onlyThese({}),
                                   [] { return fmt::format("{}", cf::isCloudFoundry()); }),
              "false");
}

std::string limitAndName()
{
    std::string text;
    try {
        text += fmt::format("mem={}", cf::getMemoryLimit());
    } catch (const std::exception& e) {
        text += "mem throws";
    }
    try {
        text += fmt::format(" name='{}'", cf::getApplicationName());
    } catch (const std::exception& e) {
        text += " name throws";
    }
    return text;
}

TEST(CloudFoundryTest, MemoryLimitAndApplicationName)
{
    const struct {
        const char* application;
        const char* expected;
    } cases[] = {
        {nullptr, "mem=0 name=''"},
        {"not json", "mem=0 name=''"},
        {R"({"application_name":"shop","limits":{"mem":1024}})", "mem=1024 name='shop'"},
        {R"({"limits":{"mem":1024.9}})", "mem=1024 name=''"},
        {R"({"limits":{"mem":"1024"}})", "mem=0 name=''"},
        {R"({"limits":{"disk":5},"application_name":null})", "mem=0 name=''"},
        {R"({"application_name":["x"]})", "mem=0 name=''"},
        {R"({"limits":7})", "mem throws name=''"},
        {"[]", "mem throws name throws"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envtest::inChildWith(onlyThese({{"VCAP_APPLICATION", c.application}}),
                                       limitAndName),
                  c.expected)
            << (c.application ? c.application : "unset");
    }
}

std::string labelsAndAnnotations()
{
    cf::KeyValuePairs labels{{"kept", "old"}};
    cf::KeyValuePairs annotations;
    try {
        cf::getLabelsAndAnnotations(labels, annotations);
    } catch (const virtualization::paas::JsonException& e) {
        return "throws " + e.getMessage();
    }
    return fmt::format("labels={} annotations={}", labels, annotations);
}

TEST(CloudFoundryTest, LabelsAndAnnotationsFromBoundServices)
{
    const struct {
        const char* name;
        const char* services;
        const char* expected;
    } cases[] = {
        {"unset", nullptr, R"(labels={"kept": "old"} annotations={})"},
        {"empty", "", R"(labels={"kept": "old"} annotations={})"},
        {"an array", "[]", "throws Could not Parse VCAP_SERVICES json string"},
        {"a user-provided service of ours",
         R"({"user-provided":[{"name":"my-vostrelan-tags","credentials":)"
         R"({"tag:team":"a","meta-data:owner":"b","other":"c","tag:kept":"new"}}]})",
         R"(labels={"kept": "new", "team": "a"} annotations={"owner": "b"})"},
        {"a user-provided service of another name",
         R"({"user-provided":[{"name":"db","credentials":{"tag:team":"a"}}]})",
         R"(labels={"kept": "old"} annotations={})"},
        {"our own label, number value, other labels ignored",
         R"({"mysql":[{"credentials":{"tag:no":"1"}}],"vostrelan":[{"credentials":{"tag:x":7}}]})",
         R"(labels={"kept": "old", "x": ""} annotations={})"},
        {"credentials missing or of another type",
         R"({"vostrelan":[{"name":1},{"credentials":null},{"credentials":[1]}]})",
         R"(labels={"kept": "old"} annotations={})"},
        {"a service list that is no array", R"({"vostrelan":{}})", "throws Array expected"},
        {"an entry that is no object", R"({"vostrelan":[1]})",
         "throws Object expected (Array item)"},
        {"a user-provided entry without a text name",
         R"({"user-provided":[{"name":5,"credentials":{}}]})",
         "throws Excpected 'name' as String"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(envtest::inChildWith(onlyThese({{"VCAP_SERVICES", c.services}}),
                                       labelsAndAnnotations),
                  c.expected)
            << c.name;
    }
}

cf::CloudFoundryData data(const char* spaceId, const char* appId, const char* index)
{
    cf::CloudFoundryData d;
    if (spaceId != nullptr) {
        d.verbatimSpaceId = spaceId;
    }
    if (appId != nullptr) {
        d.verbatimAppId = appId;
    }
    if (index != nullptr) {
        d.instanceIndex = index;
    }
    d.spaceName = "dev";
    return d;
}

TEST(CloudFoundryTest, InstanceIdsAreChainedHashes)
{
    const cf::CloudFoundryAppInstance a =
        cf::calcCloudFoundryAppInstance("shop", data("space-1", "app-1", "0"));
    EXPECT_EQ(a.spaceName, "dev");
    EXPECT_EQ(a.verbatimAppId, "app-1");
    // The seed and the bytes without terminator.
    EXPECT_EQ(a.spaceId, basics::hash::murmurHash64A("space-1", 7, 0xE17A1465));
    EXPECT_EQ(a.applicationId, basics::hash::murmurHash64A("shop", 4, a.spaceId));

    const auto otherSpace = cf::calcCloudFoundryAppInstance("shop", data("space-2", "app-1", "0"));
    EXPECT_NE(otherSpace.applicationId, a.applicationId) << "the name in another space";
    const auto secondInstance =
        cf::calcCloudFoundryAppInstance("shop", data("space-1", "app-1", "1"));
    EXPECT_EQ(secondInstance.applicationId, a.applicationId);
    EXPECT_NE(secondInstance.instanceId, a.instanceId);
    const auto noIndex = cf::calcCloudFoundryAppInstance("shop", data("space-1", "app-1", nullptr));
    EXPECT_EQ(noIndex.instanceId, basics::hash::murmurHash64A("app-1", 5, 0xE17A1465));
    EXPECT_NE(noIndex.instanceId, a.instanceId);
    EXPECT_NO_THROW(cf::calcCloudFoundryAppInstance("shop", data("", "", nullptr)))
        << "empty but present ids";

    const struct {
        const char* name;
        cf::CloudFoundryData data;
        const char* application;
        const char* message;
    } failures[] = {
        {"no space id", data(nullptr, "a", "0"), "shop", "cf::makeIds verbatimSpaceId is required"},
        {"no app id", data("s", nullptr, "0"), "shop", "cf::makeIds verbatimAppId is required"},
        {"no name", data("s", "a", "0"), nullptr, "cf::makeIds applicationName is required"},
    };
    for (const auto& f : failures) {
        try {
            cf::calcCloudFoundryAppInstance(f.application, f.data);
            ADD_FAILURE() << f.name << ": no exception";
        } catch (const util::BaseException& e) {
            EXPECT_EQ(e.getMessage(), f.message) << f.name;
        }
    }
}

} // namespace cloudfoundrytest
