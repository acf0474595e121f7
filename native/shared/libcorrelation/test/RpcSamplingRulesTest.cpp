#include <rpcsampling/Matcher.h>
#include <rpcsampling/RpcWireProtocol.h>
#include <rpcsampling/config/Config.h>

#include <basics/hash/Wyhash.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using rpcsampling::RpcWireProtocol;
using rpcsampling::config::Comparison;
using rpcsampling::config::Rule;
using testing::HasSubstr;

// A rules text of one rule whose members the case replaces.
std::string rpcRulesText(const std::string& operation, const std::string& tail = R"("factor":1)")
{
    return R"({"rpcsampling":{"rules":[{"description":"d","remoteOperationName":)" + operation +
           R"(,"remoteServiceName":{"comparison":"ignore","needle":"","inverse":false},)"
           R"("endpointName":{"comparison":"ignore","needle":"","inverse":false},)"
           R"("wireProtocolType":{"comparison":"equals","needle":6,"inverse":false},)" +
           tail + "}]}}";
}

Rule rpcSampleRule()
{
    Rule rule;
    rule.description = "say \"hi\"\n";
    rule.remoteOperationName = {"get\\x", Comparison::startsWith, true};
    rule.remoteServiceName = {"svc", Comparison::ignore, true};
    rule.endpointName = {"\x01", Comparison::equals, false};
    rule.wireProtocolType = {8, Comparison::ignore, false};
    rule.factor = -10000;
    rule.behavior = 1;
    return rule;
}

TEST(RpcSamplingConfigTest, ParsesRulesAndReportsTheFirstFault)
{
    const auto parsed = rpcsampling::config::parseConfig(
        rpcRulesText(R"({"comparison":"Comparison::contains","needle":"op","inverse":true})",
                     R"("factor":-3,"behavior":null)"));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->rules.size(), 1u);
    const Rule& rule = parsed->rules[0];
    EXPECT_EQ(rule.description, "d");
    EXPECT_EQ(rule.remoteOperationName.comparison, Comparison::contains);
    EXPECT_EQ(rule.remoteOperationName.needle, "op");
    EXPECT_TRUE(rule.remoteOperationName.inverse);
    EXPECT_EQ(rule.wireProtocolType.needle, 6);
    EXPECT_EQ(rule.factor, -3);
    EXPECT_EQ(rule.behavior, 0);

    const struct {
        const char* name;
        std::string text;
        const char* error;
    } faults[] = {
        {"syntax", "{", "rapidjsonutil: JSON parse error at offset"},
        {"comparison case", rpcRulesText(R"({"comparison":"Equals","needle":"","inverse":true})"),
         "rpcsampling::config: empty optional"},
        {"no inverse", rpcRulesText(R"({"comparison":"equals","needle":""})"), "inverse"},
        {"needle of another type",
         rpcRulesText(R"({"comparison":"equals","needle":1,"inverse":true})"), "needle"},
        {"factor beyond 32 bits",
         rpcRulesText(R"({"comparison":"equals","needle":"","inverse":true})",
                      R"("factor":4294967296)"),
         "factor"},
        {"no factor",
         rpcRulesText(R"({"comparison":"equals","needle":"","inverse":true})", R"("behavior":1)"),
         "factor"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        const auto result = rpcsampling::config::parseConfig(fault.text);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), HasSubstr(fault.error));
    }
}

TEST(RpcSamplingConfigTest, RuleTextAndFormatter)
{
    const Rule rule = rpcSampleRule();
    const std::string plain =
        R"("say \"hi\"\n" (remoteOp !startsWith "get\\x") && (remoteService !ignore) && )"
        R"((endpoint equals "\001") && (wireProtocolType ignore "8") => Factor(-10000) Behavior(1))";
    EXPECT_EQ(rpcsampling::config::formatRule(rule, false), plain);
    const std::string hashed =
        fmt::format("0x{:016x}: {}", rpcsampling::config::ruleHash(rule), plain);
    EXPECT_EQ(rpcsampling::config::formatRule(rule, true), hashed);
    EXPECT_EQ(fmt::format("{}", rule), hashed);
    EXPECT_EQ(fmt::format("{:n}", rule), plain);
    EXPECT_EQ(fmt::format("{:x}", rule), hashed) << "one other letter is the default";
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:nn}"), rule), fmt::format_error);

    Rule bare;
    EXPECT_EQ(fmt::format("{:n}", bare),
              R"((remoteOp equals "") && (remoteService equals "") && (endpoint equals "") && )"
              R"((wireProtocolType equals "0") => Factor(0) Behavior(0))");
}

TEST(RpcSamplingConfigTest, RuleHashFollowsTheFieldsButNotTheBehaviour)
{
    const Rule rule = rpcSampleRule();
    // The identity hash chained by hand over the documented byte layout.
    std::uint64_t state = 0;
    const auto feed = [&state](const void* data, std::size_t size) {
        basics::hash::wyhashUpdate(state, data, size);
    };
    const auto feedText = [&feed](const std::string& text) {
        feed(text.data(), text.size());
        const std::uint64_t size = text.size();
        feed(&size, 8);
    };
    feedText(rule.description);
    for (const auto* c : {&rule.remoteOperationName, &rule.remoteServiceName, &rule.endpointName}) {
        feedText(c->needle);
        const std::uint8_t extra[] = {static_cast<std::uint8_t>(c->comparison), c->inverse};
        feed(&extra[0], 1);
        feed(&extra[1], 1);
    }
    feed(&rule.wireProtocolType.needle, 8);
    const std::uint8_t protocolExtra[] = {static_cast<std::uint8_t>(Comparison::ignore), 0};
    feed(&protocolExtra[0], 1);
    feed(&protocolExtra[1], 1);
    feed(&rule.factor, 4);
    EXPECT_EQ(rpcsampling::config::ruleHash(rule), state);

    Rule otherBehaviour = rule;
    otherBehaviour.behavior = 7;
    EXPECT_EQ(rpcsampling::config::ruleHash(otherBehaviour), state);
    Rule otherFactor = rule;
    otherFactor.factor = 2;
    EXPECT_NE(rpcsampling::config::ruleHash(otherFactor), state);
}

TEST(RpcSamplingConfigTest, WireProtocolNames)
{
    EXPECT_EQ(fmt::format("{}", RpcWireProtocol::GPRC_UNARY), "GPRC_UNARY");
    EXPECT_EQ(fmt::format("{:S}", RpcWireProtocol::GRPC_CLIENSTREAM), "GRPC_CLIENSTREAM:10");
    EXPECT_EQ(fmt::format("{:l}", RpcWireProtocol::GRPC), "RpcWireProtocol::GRPC");
    EXPECT_EQ(fmt::format("{:L}", RpcWireProtocol::AWS_SDK), "RpcWireProtocol::AWS_SDK:11");
    EXPECT_EQ(fmt::format("{:n}", RpcWireProtocol::ADK), "1");
    EXPECT_EQ(fmt::format("{}", static_cast<RpcWireProtocol>(12)), "invalid RpcWireProtocol enum");
    EXPECT_EQ(fmt::format("{}", static_cast<Comparison>(5)), "invalid Comparison enum");
    EXPECT_EQ(fmt::format("{:l}", Comparison::startsWith), "Comparison::startsWith");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), RpcWireProtocol::GRPC), fmt::format_error);
}

TEST(RpcSamplingMatcherTest, IndexKeepsTheLaterRuleOfOneHash)
{
    Rule first;
    first.factor = 3;
    first.behavior = 1;
    Rule second = first;
    second.behavior = 0;
    const rpcsampling::Matcher matcher({first, second});
    const Rule* found = matcher.findFirst(0, "", "", "");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->behavior, 1) << "matching takes the first";
    const Rule* indexed = matcher.findByHash(matcher.hashOf(*found));
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(indexed->behavior, 0) << "the index the later";
    EXPECT_EQ(matcher.findByHash(0), nullptr);
}

} // namespace
