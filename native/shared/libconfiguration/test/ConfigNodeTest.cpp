#include "TestSupport.h"

#include <agent/config/ConfigException.h>
#include <agent/config/structured/ConfigNode.h>
#include <agent/config/structured/ConfigPath.h>
#include <agent/config/structured/detail/ContainerNode.h>
#include <agent/config/structured/detail/JsonNode.h>
#include <agent/config/structured/detail/ValueNode.h>

#include <boost/any.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using agent::config::ConfigException;
using namespace agent::config::structured;
using configtest::thrownText;
using detail::ContainerNode;
using detail::JsonNode;
using detail::ValueNode;

TEST(ConfigPath, SplitsJoinsAndCutsTable)
{
    struct Case {
        std::string text;
        std::vector<std::string> segments;
        std::string asText;
        std::string last;
    };
    const Case cases[] = {
        {"", {}, "", ""},
        {"/", {}, "", ""},
        {"a", {"a"}, "a", "a"},
        {"/a//b/", {"a", "b"}, "a/b", "b"},
        {"longMap/sensor.stringTruncationLimit",
         {"longMap", "sensor.stringTruncationLimit"},
         "longMap/sensor.stringTruncationLimit",
         "sensor.stringTruncationLimit"},
        {"///x///y///z", {"x", "y", "z"}, "x/y/z", "z"},
    };
    for (const auto& c : cases) {
        const ConfigPath path(c.text);
        EXPECT_EQ(path.getSegments(), c.segments) << c.text;
        EXPECT_EQ(path.toString(), c.asText) << c.text;
        EXPECT_EQ(path.getLastSegment(), c.last) << c.text;
    }
    EXPECT_EQ(ConfigPath("/a//b/").getParent().toString(), "a");
    EXPECT_EQ(ConfigPath("a").getParent().toString(), "");
    EXPECT_EQ(thrownText([] { ConfigPath("/").getParent(); }), "no parent path");
    EXPECT_THROW(ConfigPath("").getParent(), ConfigException);
}

TEST(ConfigNodeJson, ValueConversionsTable)
{
    struct Case {
        std::string json;
        int type;
        std::int64_t number;
        bool boolean;
        std::string text;
    };
    const Case cases[] = {
        {R"("-12")", VALUE_STRING, -12, false, "-12"},
        {R"("42abc")", VALUE_STRING, 42, false, "42abc"},
        {R"("  7")", VALUE_STRING, 7, false, "  7"},
        {R"("abc")", VALUE_STRING, 0, false, "abc"},
        {R"("18446744073709551615")", VALUE_STRING, -1, false, "18446744073709551615"},
        {R"("99999999999999999999")", VALUE_STRING, 0, false, "99999999999999999999"},
        {R"("1-2")", VALUE_STRING, 1, false, "1-2"},
        {R"("true")", VALUE_STRING, 0, true, "true"},
        {R"("True")", VALUE_STRING, 0, false, "True"},
        {R"(" true")", VALUE_STRING, 0, false, " true"},
        {"2.9", VALUE_NUMBER, 2, false, ""},
        {"-2.9", VALUE_NUMBER, -2, false, ""},
        {"1e300", VALUE_NUMBER, std::numeric_limits<std::int64_t>::max(), false, ""},
        {"18446744073709551615", VALUE_NUMBER, -1, false, ""},
        {"-9223372036854775808", VALUE_NUMBER, std::numeric_limits<std::int64_t>::min(), false, ""},
        {"true", VALUE_BOOLEAN, 0, true, ""},
        {"false", VALUE_BOOLEAN, 0, false, ""},
        {"null", VALUE_NULL, 0, false, ""},
        {"{}", VALUE_NONE, 0, false, ""},
        {"[1]", VALUE_NONE, 0, false, ""},
        // Texts that do not parse show JSON null.
        {"", VALUE_NULL, 0, false, ""},
        {"{\"a\":", VALUE_NULL, 0, false, ""},
        {std::string(2000, '[') + std::string(2000, ']'), VALUE_NULL, 0, false, ""},
    };
    for (const auto& c : cases) {
        const auto node = JsonNode::fromText(c.json);
        const std::string label = c.json.substr(0, 40);
        EXPECT_EQ(node->getValueType(), c.type) << label;
        EXPECT_EQ(node->getValueNumber(), c.number) << label;
        EXPECT_EQ(node->getValueBool(), c.boolean) << label;
        EXPECT_EQ(node->getValueString(), c.text) << label;
        EXPECT_EQ(node->isNull(), c.type == VALUE_NULL) << label;
        EXPECT_EQ(node->isContainer(), c.type == VALUE_NONE) << label;
        EXPECT_EQ(node->isLeaf(), c.type != VALUE_NONE) << label;
    }
}

TEST(ConfigNodeJson, ArrayAndObjectChildren)
{
    const auto array = JsonNode::fromText("[10,20]");
    struct IndexCase {
        std::string name;
        bool present;
    };
    for (const auto& c : std::vector<IndexCase>{{"0", true},
                                                {"1", true},
                                                {" 1", true},
                                                {"+1", true},
                                                {"1x", true},
                                                {"2", false},
                                                {"-1", false},
                                                {"x", false},
                                                {"", false},
                                                {"99999999999", false}}) {
        EXPECT_EQ(array->hasChild(c.name), c.present) << '"' << c.name << '"';
    }
    EXPECT_EQ(array->getChild(" 1")->getValueNumber(), 20);
    EXPECT_EQ(array->getChildCount(), 2u);
    EXPECT_EQ(array->getChildName(1), "1");
    EXPECT_THROW(array->getChild("x"), std::invalid_argument);
    EXPECT_THROW(array->getChild("2"), std::out_of_range);
    EXPECT_THROW(array->getChild("-1"), std::out_of_range);

    const auto object = JsonNode::fromText(R"({"b":{"c":[true]},"a":1})");
    EXPECT_EQ(object->getChildCount(), 2u);
    EXPECT_EQ(object->getChildName(0), "b"); // document order
    EXPECT_EQ(object->getChildName(1), "a");
    EXPECT_EQ(object->getChildName(2), "");
    EXPECT_TRUE(object->hasChild("a"));
    EXPECT_FALSE(object->hasChild("A"));
    EXPECT_EQ(thrownText([&] { object->getChild("z"); }), "child does not exist");
    EXPECT_EQ(thrownText([&] { object->getChild("a")->getChild("x"); }), "no such child");
    EXPECT_EQ(object->getChild("a")->getChildCount(), 0u);
    EXPECT_EQ(object->getChild("a")->getChildName(0), "");

    // A child keeps the document alive after its root is gone.
    ConfigNodePtr deep = ConfigNode::find(object, ConfigPath("b/c/0"));
    EXPECT_TRUE(deep->getValueBool());
}

TEST(ConfigNodeTree, FindWalksAndReportsTheWholePath)
{
    const auto root = JsonNode::fromText(R"({"a":{"b":{"x":5}},"list":[{"k":"v"}]})");
    EXPECT_EQ(ConfigNode::find(root, ConfigPath("")), root);
    EXPECT_EQ(ConfigNode::find(root, ConfigPath("/a/b/x"))->getValueNumber(), 5);
    EXPECT_EQ(ConfigNode::find(root, ConfigPath("list/0/k"))->getValueString(), "v");
    EXPECT_EQ(thrownText([&] { ConfigNode::find(root, ConfigPath("a/b/c")); }),
              "Config path not found: a/b/c");
    EXPECT_EQ(thrownText([&] { ConfigNode::find(root, ConfigPath("a/b/x/deeper")); }),
              "Config path not found: a/b/x/deeper");
    EXPECT_EQ(thrownText([&] { ConfigNode::find(nullptr, ConfigPath("a")); }),
              "Config path not found: a");
    EXPECT_EQ(ConfigNode::tryFind(root, ConfigPath("list/1/k")), nullptr);
    EXPECT_EQ(ConfigNode::tryFind(root, ConfigPath("list/x")), nullptr);
}

TEST(ConfigNodeTree, ContainerKeepsFirstChildAndInsertionOrder)
{
    const auto root = std::make_shared<ContainerNode>();
    ConfigNode::insert(root, "zeta", std::make_shared<ValueNode>(std::int64_t{1}));
    ConfigNode::insert(root, "alpha", std::make_shared<ValueNode>("first"));
    ConfigNode::insert(root, "alpha", std::make_shared<ValueNode>("second"));
    EXPECT_EQ(root->getChildCount(), 2u);
    EXPECT_EQ(root->getChildName(0), "zeta");
    EXPECT_EQ(root->getChildName(1), "alpha");
    EXPECT_EQ(root->getChild("alpha")->getValueString(), "first");
    EXPECT_THROW(root->getChildName(2), std::out_of_range);
    EXPECT_EQ(thrownText([&] { root->getChild("missing"); }), "child does not exist");
    EXPECT_EQ(thrownText([&] { root->getValueNumber(); }), "no such value");
    EXPECT_EQ(root->getValueType(), VALUE_NONE);

    // Containers appear on the way; an existing value is entered but cannot take children.
    const ConfigNodePtr leafParent = ConfigNode::ensureContainers(root, ConfigPath("a/b"));
    ConfigNode::insert(leafParent, "c", std::make_shared<ValueNode>(true));
    EXPECT_TRUE(ConfigNode::find(root, ConfigPath("a/b/c"))->getValueBool());
    const ConfigNodePtr value = ConfigNode::ensureContainers(root, ConfigPath("zeta"));
    EXPECT_EQ(
        thrownText([&] { ConfigNode::insert(value, "x", std::make_shared<ValueNode>(true)); }),
        "Config node not found: x");
    EXPECT_EQ(thrownText([&] { ConfigNode::ensureContainers(root, ConfigPath("zeta/x/y")); }),
              "Config node not found: x");
    EXPECT_EQ(thrownText([&] { ConfigNode::insert(nullptr, "n", nullptr); }),
              "Config node not found: n");
    EXPECT_THROW(ConfigNode::insert(JsonNode::fromText("{}"), "n", nullptr), ConfigException);
}

TEST(ConfigNodeValue, HoldsOneKindAndRefusesTheOthers)
{
    const ValueNode number(std::int64_t{-3});
    const ValueNode flag(true);
    const ValueNode text("t");
    const ValueNode null;
    EXPECT_EQ(number.getValueNumber(), -3);
    EXPECT_TRUE(flag.getValueBool());
    EXPECT_EQ(text.getValueString(), "t");
    EXPECT_EQ(text.getValueType(), VALUE_STRING);
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.getValueType(), VALUE_NULL);
    EXPECT_EQ(thrownText([&] { number.getValueString(); }),
              "boost::bad_any_cast: failed conversion using boost::any_cast");
    EXPECT_THROW(flag.getValueNumber(), boost::bad_any_cast);
    EXPECT_THROW(text.getValueBool(), boost::bad_any_cast);
    EXPECT_EQ(thrownText([&] { number.getChild("x"); }), "no such child");
    EXPECT_EQ(thrownText([&] { number.getChildName(0); }), "no such child");
    EXPECT_FALSE(number.hasChild("x"));
    EXPECT_TRUE(number.isLeaf());
}

} // namespace
