#include <agent/OpenTelemetryData.h>
#include <util/ccsid/Ccsid.h>

#include "EnvironmentTestSupport.h"
#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using configtest::RecordingLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs texts(const agent::OpenTelemetryPairs& pairs)
{
    Pairs out;
    for (const auto& [key, value] : pairs) {
        out.emplace_back(key.text(), value.text());
    }
    return out;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\n");
    const std::size_t last = text.find_last_not_of(" \t\n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

const std::string WARNING_PREFIX = "OpenTelemetryData: an error occurred while parsing OTEL ";

TEST(OpenTelemetryDataTest, ParsesTheServiceNameAndTheAttributeList)
{
    struct Case {
        const char* serviceName;
        const char* attributes;
        Pairs expected;
    };
    const std::vector<Case> cases = {
        {"shop", "", {{"service.name", "shop"}}},
        {"", "service.name=a,team=x", {{"service.name", "a"}, {"team", "x"}}},
        // The service name variable wins over the attribute, and comes first.
        {"b", "team=x,service.name=a", {{"service.name", "b"}, {"team", "x"}}},
        {"", "team = x , env=prod", {{"team", "x"}, {"env", "prod"}}},
        {"", "path=a%20b", {{"path", "a%20b"}}},
        {"", "Service.Name=keeps its case", {{"Service.Name", "keeps its case"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serviceName) + " | " + c.attributes);
        const agent::OpenTelemetryPairs pairs =
            agent::parseResourceAttributes(c.serviceName, c.attributes);
        EXPECT_EQ(c.expected, texts(pairs));
        for (const auto& [key, value] : pairs) {
            EXPECT_EQ(util::ccsid::ASCII7, key.ccsid());
            EXPECT_EQ(util::ccsid::ASCII7, value.ccsid());
            EXPECT_EQ(0U, value.hash());
            EXPECT_FALSE(value.truncated());
        }
    }
}

TEST(OpenTelemetryDataTest, OneBadItemDropsEverythingWithAWarning)
{
    const std::vector<std::string> bad = {
        "team=x,",           // trailing comma
        "team=x,,env=prod",  // doubled comma
        "url=http://h/?a=b", // a second '='
        "team",              // no '='
        "team= ",            // empty value
        " =x",               // empty key
        ",",                 // nothing but a separator
    };
    for (const std::string& attributes : bad) {
        SCOPED_TRACE(attributes);
        RecordingLog log;
        EXPECT_EQ(nullptr, agent::parseOpenTelemetryData(&log, " shop ", attributes));
        // The service name goes too, and the warning shows both texts trimmed.
        EXPECT_THAT(log.lines(), ElementsAre(RecordingLog::Line{
                                     WARNING_PREFIX + "serviceName='shop' resourceAttributes='" +
                                         trimmed(attributes) + "'",
                                     util::Log::LEVEL_WARNING}));
    }
}

TEST(OpenTelemetryDataTest, BlankTextsAreNoDataAndNoWarning)
{
    RecordingLog log;
    EXPECT_EQ(nullptr, agent::parseOpenTelemetryData(&log, "  \t", " \n "));
    EXPECT_THAT(log.lines(), IsEmpty());

    const agent::OpenTelemetryData data = agent::parseOpenTelemetryData(&log, " shop\t", " a=b ");
    ASSERT_NE(nullptr, data);
    EXPECT_EQ((Pairs{{"service.name", "shop"}, {"a", "b"}}), texts(*data));
}

TEST(OpenTelemetryDataTest, ReadsTheVariablesAndLogsWhatItRead)
{
    struct Case {
        const char* serviceName;
        const char* attributes;
        std::optional<Pairs> expected;
        std::vector<std::string> infoLines;
    };
    const std::vector<Case> cases = {
        {"shop",
         nullptr,
         Pairs{{"service.name", "shop"}},
         {"OTEL servicename ............ shop", "OTEL resource attributes .... (null)"}},
        {nullptr,
         " team=x ",
         Pairs{{"team", "x"}},
         {"OTEL servicename ............ (null)", "OTEL resource attributes ....  team=x "}},
        // The 30-character label is cut to the column width.
        {"  ", " ", std::nullopt, {"OTEL servicename/resource-att not set"}},
        {nullptr, nullptr, std::nullopt, {"OTEL servicename/resource-att not set"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.infoLines.front());
        envtest::ScopedVariables environment;
        environment.set("OTEL_SERVICE_NAME", c.serviceName)
            .set("OTEL_RESOURCE_ATTRIBUTES", c.attributes);
        RecordingLog log;
        const agent::OpenTelemetryData data = agent::readOpenTelemetryData(&log);
        ASSERT_EQ(c.expected.has_value(), data != nullptr);
        if (data) {
            EXPECT_EQ(*c.expected, texts(*data));
        }
        std::vector<std::string> lines;
        for (const RecordingLog::Line& line : log.lines()) {
            EXPECT_EQ(util::Log::LEVEL_INFO, line.level);
            lines.push_back(line.text);
        }
        EXPECT_EQ(c.infoLines, lines);
    }
}

TEST(OpenTelemetryDataTest, MalformedVariableWarnsAndLogsNotSet)
{
    envtest::ScopedVariables environment;
    environment.set("OTEL_SERVICE_NAME", "shop").set("OTEL_RESOURCE_ATTRIBUTES", "a=b,,c=d");
    RecordingLog log;
    EXPECT_EQ(nullptr, agent::readOpenTelemetryData(&log));
    EXPECT_THAT(
        log.lines(),
        ElementsAre(
            RecordingLog::Line{WARNING_PREFIX + "serviceName='shop' resourceAttributes='a=b,,c=d'",
                               util::Log::LEVEL_WARNING},
            RecordingLog::Line{"OTEL servicename/resource-att not set", util::Log::LEVEL_INFO}));
    EXPECT_NE(nullptr, agent::parseOpenTelemetryData(nullptr, "shop", "")) << "no log is fine";
}

} // namespace
