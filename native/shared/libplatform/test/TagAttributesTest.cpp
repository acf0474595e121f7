#include <ResourceAttributeTestSupport.h>

#include <AgentDouble.h>
#include <EnvironmentTestSupport.h>
#include <ScratchConfiguration.h>

#include <util/RuntimeConfig.h>
#include <agent/resourceattributes/detail/CollectionSteps.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tagattributestest {

using agent::resourceattributes::CollectFor;
using agent::resourceattributes::CollectionContext;
using agent::resourceattributes::StorageSink;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

class TagAttributesTest : public testing::Test {
protected:
    void SetUp() override
    {
        runtime.setBoolean("debugLogResourceAttributesCollectorNative", true, 100, false);
        agent.runtime = &runtime;
        agent.log = &log;
    }

    void configure(const std::map<std::string, std::string>& values)
    {
        configuration = scratch.build(
            std::make_shared<logtest::RecordingLog>(util::Log::LEVEL_NONE), values);
        agent.configuration = configuration.get();
    }

    /// The storage lines (and "L " debug lines) of the tag and custom-property step in a child
    /// whose ZQ_TAGS is the text.
    std::vector<std::string> collect(const char* tags, CollectFor purpose, bool all,
                                     bool allowPrimaryFields = true)
    {
        return ratest::split(envtest::inChildWith(
            {{"ZQ_TAGS", tags}, {"ZEMBO_TAGS", nullptr}}, [&] {
                resourceattributes::ResourceAttributeStorageBuilder builder(nullptr);
                StorageSink sink(builder);
                CollectionContext context{sink, purpose, agent, runtime, &log, &log};
                agent::resourceattributes::detail::addTagsAndCustomProperties(context, all,
                                                                              allowPrimaryFields);
                auto lines = ratest::storageLines(builder.storage());
                for (const std::string& text : log.containing("custom properties")) {
                    lines.push_back("L " + text);
                }
                return ratest::joined(lines);
            }));
    }

    logtest::RecordingLog log{util::Log::LEVEL_FINEST};
    util::RuntimeConfig runtime;
    agentdouble::AgentDouble agent;
    scratchconfig::ScratchConfiguration scratch;
    std::shared_ptr<agent::Configuration> configuration;
};

TEST_F(TagAttributesTest, TagsByPurposeAndSwitches)
{
    const char* tags = "plain=1 primary_tags.t=2 aws.region=r zq.security_context=[\"a b\",\"c\"] "
                       "novalue";
    const auto tag = [](const std::string& keyValue) {
        return "S " + keyValue + " customerDefined Process 10 zqEnvVar";
    };
    struct Case {
        CollectFor purpose;
        bool all;
        bool allowPrimaryFields;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {CollectFor::Enrichment, false, true,
         {tag("primary_tags.t=2"), tag("aws.region=r"), tag("zq.security_context=a b"),
          tag("zq.security_context=c")}},
        {CollectFor::Enrichment, false, false,
         {tag("primary_tags.t=2"), tag("zq.security_context=a b"), tag("zq.security_context=c")}},
        {CollectFor::MetadatafileCreation, true, false,
         {tag("plain=1"), tag("primary_tags.t=2"), tag("aws.region=r"),
          tag("zq.security_context=a b"), tag("zq.security_context=c")}},
        {CollectFor::IdentificationMessage, false, true,
         {tag("process.tags.plain=1"), tag("process.tags.primary_tags.t=2"),
          tag("primary_tags.t=2"), tag("process.tags.aws.region=r"), tag("aws.region=r"),
          tag("process.tags.zq.security_context=[\"a b\",\"c\"]"), tag("zq.security_context=a b"),
          tag("zq.security_context=c")}},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(collect(tags, c.purpose, c.all, c.allowPrimaryFields),
                    ElementsAreArray(c.expected))
            << static_cast<int>(c.purpose) << c.all << c.allowPrimaryFields;
    }
}

TEST_F(TagAttributesTest, CustomPropertiesOnlyWithTheOptionOrForIdentification)
{
    configure({{"customProp_team", "blue"}, {"customProp_empty", ""},
               {"customProperties", "team=ignored zq.cost.product=shop"}});
    const auto property = [](const std::string& keyValue) {
        return "S " + keyValue + " customerDefined General 10 zqEnvVar";
    };
    EXPECT_THAT(collect("", CollectFor::Enrichment, false), ElementsAreArray<std::string>({}));
    EXPECT_THAT(collect("", CollectFor::Enrichment, true),
                ElementsAreArray({property("team=blue"), property("zq.cost.product=shop"),
                                  std::string("L Skipping Resource Attribute from custom "
                                              "properties [empty:] (no value)"),
                                  std::string("L Resource Attribute from custom properties "
                                              "[team:blue]"),
                                  std::string("L Resource Attribute from custom properties "
                                              "[zq.cost.product:shop]")}));
    const auto identification = collect("", CollectFor::IdentificationMessage, false);
    EXPECT_THAT(identification, testing::IsSupersetOf({property("process.custom_metadata.team=blue"),
                                                       property("process.custom_metadata.zq.cost.product=shop")}));
    EXPECT_THAT(identification, Not(testing::Contains(HasSubstr("S team="))));

    agent.configuration = nullptr;
    EXPECT_THAT(collect("", CollectFor::IdentificationMessage, true), ElementsAreArray<std::string>({}));
}

TEST_F(TagAttributesTest, RawCopiesKeepTheTrimmedTexts)
{
    const std::string text = envtest::inChildWith(
        {{"ZQ_TAGS", nullptr}, {"ZEMBO_TAGS", "\t a=1 b=2\n"}, {"ZQ_CUSTOM_PROP", " team=x "}}, [&] {
            resourceattributes::ResourceAttributeStorageBuilder builder(nullptr);
            StorageSink sink(builder);
            CollectionContext context{sink, CollectFor::IdentificationMessage, agent, runtime, &log,
                                      &log};
            agent::resourceattributes::detail::addEnvironmentCopies(context);
            return ratest::joined(ratest::storageLines(builder.storage()));
        });
    EXPECT_THAT(ratest::split(text),
                ElementsAreArray<std::string>(
                    {"S zq.env_vars.zq_tags=a=1 b=2 customerDefined General 10 zqEnvVar",
                     "S zq.env_vars.zq_custom_prop=team=x customerDefined General 10 zqEnvVar"}));
}

} // namespace tagattributestest
