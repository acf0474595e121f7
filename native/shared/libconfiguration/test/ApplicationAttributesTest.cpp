#include <agent/config/structured/ApplicationAttributes.h>

#include "EnvironmentTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

namespace structured = agent::config::structured;
using Attributes = std::map<std::string, std::string>;

const char* const ALL_VARIABLES[] = {
    "ZQ_APPLICATION_RELEASE_VERSION", "ZQ_RELEASE_VERSION",  "ZQ_APPLICATION_BUILD_VERSION",
    "ZQ_RELEASE_BUILD_VERSION",       "ZQ_APPLICATION_NAME", "ZQ_RELEASE_PRODUCT",
    "ZQ_APPLICATION_ENVIRONMENT",     "ZQ_RELEASE_STAGE",
};

/// None of the eight variables set, then the given ones.
void setOnly(envtest::ScopedVariables& environment,
             const std::vector<std::pair<const char*, const char*>>& variables)
{
    for (const char* name : ALL_VARIABLES) {
        environment.set(name, nullptr);
    }
    for (const auto& [name, value] : variables) {
        environment.set(name, value);
    }
}

TEST(ApplicationAttributesTest, KeysByPrimaryNameOrByVariable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        Attributes byPrimaryName; // mode 1
        Attributes byVariable;    // mode 0
    };
    const std::vector<Case> cases = {
        {"none", {}, {}, {}},
        {"alternative only",
         {{"ZQ_RELEASE_PRODUCT", "shop"}},
         {{"ZQ_APPLICATION_NAME", "shop"}},
         {{"ZQ_RELEASE_PRODUCT", "shop"}}},
        {"both of a pair: the alternative wins by primary name",
         {{"ZQ_APPLICATION_RELEASE_VERSION", "1.0"}, {"ZQ_RELEASE_VERSION", "2.0"}},
         {{"ZQ_APPLICATION_RELEASE_VERSION", "2.0"}},
         {{"ZQ_APPLICATION_RELEASE_VERSION", "1.0"}, {"ZQ_RELEASE_VERSION", "2.0"}}},
        {"empty values count as set",
         {{"ZQ_APPLICATION_ENVIRONMENT", ""}, {"ZQ_RELEASE_BUILD_VERSION", "77"}},
         {{"ZQ_APPLICATION_ENVIRONMENT", ""}, {"ZQ_APPLICATION_BUILD_VERSION", "77"}},
         {{"ZQ_APPLICATION_ENVIRONMENT", ""}, {"ZQ_RELEASE_BUILD_VERSION", "77"}}},
        {"all four primaries",
         {{"ZQ_APPLICATION_RELEASE_VERSION", "r"},
          {"ZQ_APPLICATION_BUILD_VERSION", "b"},
          {"ZQ_APPLICATION_NAME", "n"},
          {"ZQ_APPLICATION_ENVIRONMENT", "e"}},
         {{"ZQ_APPLICATION_RELEASE_VERSION", "r"},
          {"ZQ_APPLICATION_BUILD_VERSION", "b"},
          {"ZQ_APPLICATION_NAME", "n"},
          {"ZQ_APPLICATION_ENVIRONMENT", "e"}},
         {{"ZQ_APPLICATION_RELEASE_VERSION", "r"},
          {"ZQ_APPLICATION_BUILD_VERSION", "b"},
          {"ZQ_APPLICATION_NAME", "n"},
          {"ZQ_APPLICATION_ENVIRONMENT", "e"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        envtest::ScopedVariables environment;
        setOnly(environment, c.variables);
        EXPECT_EQ(c.byPrimaryName, structured::buildApplicationAttributes(
                                       structured::APPLICATION_ATTRIBUTES_BY_PRIMARY_NAME));
        EXPECT_EQ(c.byVariable, structured::buildApplicationAttributes(
                                    structured::APPLICATION_ATTRIBUTES_BY_VARIABLE));
    }
}

TEST(ApplicationAttributesTest, KeyTablesTranslateEveryPrimaryName)
{
    using Table = std::map<std::string_view, std::string_view>;
    EXPECT_EQ((Table{{"ZQ_APPLICATION_RELEASE_VERSION", "application.version.release"},
                     {"ZQ_APPLICATION_BUILD_VERSION", "application.version.build"},
                     {"ZQ_APPLICATION_NAME", "application.name"},
                     {"ZQ_APPLICATION_ENVIRONMENT", "application.environment"}}),
              structured::getApplicationAttributeKeys());
    EXPECT_EQ((Table{{"ZQ_APPLICATION_RELEASE_VERSION", "deployment.release_version"},
                     {"ZQ_APPLICATION_BUILD_VERSION", "deployment.release_build_version"},
                     {"ZQ_APPLICATION_NAME", "deployment.release_product"},
                     {"ZQ_APPLICATION_ENVIRONMENT", "deployment.release_stage"}}),
              structured::getDeploymentAttributeKeys());

    // Every key of mode 1 is found in both tables, alternatives included.
    envtest::ScopedVariables environment;
    setOnly(environment, {{"ZQ_RELEASE_VERSION", "1"},
                          {"ZQ_RELEASE_BUILD_VERSION", "2"},
                          {"ZQ_RELEASE_PRODUCT", "3"},
                          {"ZQ_RELEASE_STAGE", "4"}});
    const Attributes attributes =
        structured::buildApplicationAttributes(structured::APPLICATION_ATTRIBUTES_BY_PRIMARY_NAME);
    ASSERT_EQ(4U, attributes.size());
    for (const auto& [name, value] : attributes) {
        EXPECT_TRUE(structured::getApplicationAttributeKeys().contains(name)) << name;
        EXPECT_TRUE(structured::getDeploymentAttributeKeys().contains(name)) << name;
    }
}

} // namespace
