// The tracing layer's span and resource attributes over a real tracing core on fake
// collaborators: key/value lists with holes, odd counts and garbage counts, the node targets,
// string arrays and records, read back from the nodes that received them.

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/tracing/PythonCorrelation.h>

#include <correlation/Correlation.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/node/Attributes.h>
#include <correlation/node/Node.h>
#include <correlation/subpath/SubPath.h>
#include <util/RuntimeConfig.h>

#include <AgentLogTestSupport.h>
#include <CorrelationTestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pythoncorrelationattributestest {

using correlation::HTrelline;
using technology::python::tracing::NodeTarget;
using technology::python::tracing::PythonCorrelation;
using util::HashableString;

constexpr std::int32_t HTTP = 1;
constexpr auto CURRENT = NodeTarget::CURRENT_NODE;
constexpr auto NEXT = NodeTarget::NEXT_NODE;
constexpr auto TOP = NodeTarget::TOP_NODE;

class PythonCorrelationAttributesTest : public ::testing::Test,
                                        public correlationtest::CorrelationCollaborators {
protected:
    void SetUp() override
    {
        config.setBoolean("debugPythonLogCorrelation", true, util::RuntimeConfig::PRIORITY_OPTION,
                          false);
        core = build(config, startup, log);
        agentId.initialize();
        correlation::Correlation::InitializeArgs args;
        args.clusterId = 43;
        core->initialize(args);
        flags = technology::python::PythonAgentFlags::create(config);
        layer = std::make_unique<PythonCorrelation>(core.get(), &log, flags.get());
        path = layer->startPath(correlation::INVALID_LINK, HTTP);
        ASSERT_NE(path, 0U);
        enter();
    }
    void TearDown() override { correlation::Correlation::threadLinkSlot().reset(); }

    void enter() { ASSERT_NE(layer->methodEnter(path, 11, 0), 0); }

    correlation::Node& node(bool top = false)
    {
        correlation::PathAccessGuard guard;
        correlation::SubPath* subPath = core->accessor().accessPath(*core, path, guard, "test");
        EXPECT_NE(subPath, nullptr);
        return *(top ? subPath->rootNode() : subPath->currentNode());
    }

    /// key=value of each string attribute of the current node's span attributes.
    std::vector<std::string> spanTexts()
    {
        std::vector<std::string> texts;
        for (const auto& [key, attribute] : node().spanAttributes()) {
            texts.push_back(key.text() + "=" + attribute.getValue().getString().text());
        }
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    std::size_t lines(int level, const std::string& part) const
    {
        std::size_t n = 0;
        for (const auto& message : log.messages()) {
            n += message.level == level && message.text.find(part) != std::string::npos;
        }
        return n;
    }

    void setInteger(const char* key, int value)
    {
        config.setInteger(key, value, util::RuntimeConfig::PRIORITY_OPTION, false);
        core->onRuntimeConfigUpdate(std::nullopt);
    }

    util::RuntimeConfig config;
    correlation::CorrelationStartupConfig startup;
    logtest::KeepingAgentLog log;
    std::unique_ptr<correlation::Correlation> core;
    std::shared_ptr<technology::python::PythonAgentFlags> flags;
    std::unique_ptr<PythonCorrelation> layer;
    HTrelline path = 0;
};

TEST_F(PythonCorrelationAttributesTest, KeyValueListsAddTheirPairsAndSkipWhatIsNoPair)
{
    const char* withHole[] = {"a", "1", "b", nullptr, nullptr, "2", "c", "3"};
    const char* odd[] = {"a", "1", "dangling"};
    const char* one[] = {"a", "1"};
    const char* emptyKey[] = {"", "x", "a", "1"};
    const struct {
        const char* name;
        const char* const* list;
        std::size_t count;
        std::vector<std::string> added;
        std::size_t invalidLines;
        std::size_t warnings;
    } cases[] = {
        {"null value and null key", withHole, 8, {"a=1", "c=3"}, 2, 0},
        {"odd count: the last key has no value", odd, 3, {"a=1"}, 1, 0},
        {"count shorter than the list", withHole, 2, {"a=1"}, 0, 0},
        {"an empty key fails alone", emptyKey, 4, {"a=1"}, 0, 0},
        {"null list with a count", nullptr, 4, {}, 0, 1},
        {"negative count from the caller", one, static_cast<std::size_t>(-2), {}, 0, 1},
        {"count beyond any list", one, PythonCorrelation::MAX_ATTRIBUTE_TEXTS + 2, {}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        layer->addNodeSpanAttributes(path, c.list, c.count, CURRENT);
        EXPECT_EQ(spanTexts(), c.added);
        EXPECT_EQ(lines(util::Log::LEVEL_DEBUG,
                        "PythonCorrelation::addAttributes: invalid key or value"),
                  c.invalidLines);
        EXPECT_EQ(lines(util::Log::LEVEL_WARNING, "PythonCorrelation::addAttributes: "),
                  c.warnings);
        enter(); // a fresh node for the next case
    }
}

TEST_F(PythonCorrelationAttributesTest, AFullSetLogsEachPairItCannotTake)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 66; ++i) {
        texts.push_back("k" + std::to_string(i));
        texts.push_back("https://user:secret@host/?token=" + std::to_string(i));
    }
    std::vector<const char*> list;
    for (const std::string& text : texts) {
        list.push_back(text.c_str());
    }
    layer->addNodeSpanAttributes(path, list.data(), list.size(), CURRENT);
    EXPECT_EQ(node().spanAttributes().size(), correlation::MAX_ATTRIBUTES_PER_NODE);
    EXPECT_EQ(lines(util::Log::LEVEL_DEBUG, "PythonCorrelation::addAttributes: Cannot add attribute k6"), 2u);
    for (const auto& message : log.messages()) {
        EXPECT_EQ(message.text.find("secret"), std::string::npos) << message.text;
    }
}

TEST_F(PythonCorrelationAttributesTest, NodeTargetsPickTheNodeAndUnknownOnesThrowOnlyWithWork)
{
    const char* pair[] = {"k", "v"};
    enter(); // the current node is below the top node now
    layer->addNodeSpanAttributes(path, pair, 2, NEXT);
    EXPECT_TRUE(node().spanAttributes().empty());
    layer->addNextNodeResourceAttributes(path, pair, 2, CURRENT);
    EXPECT_EQ(node().resourceAttributes().size(), 1u);
    EXPECT_TRUE(node(true).resourceAttributes().empty());
    layer->addNextNodeResourceAttributes(path, pair, 2, TOP);
    EXPECT_EQ(node(true).resourceAttributes().size(), 1u);
    enter();
    EXPECT_EQ(spanTexts(), std::vector<std::string>{"k=v"}) << "the next node took it";

    const struct {
        std::function<void()> call;
        const char* message;
    } refused[] = {
        {[&] { layer->addNodeSpanAttributes(path, pair, 2, TOP); },
         "Invalid node target for span attribute"},
        {[&] { layer->addNodeSpanAttributes(path, pair, 2, static_cast<NodeTarget>(-1)); },
         "Invalid node target for span attribute"},
        {[&] { layer->addNextNodeResourceAttributes(path, pair, 2, static_cast<NodeTarget>(3)); },
         "Invalid node target for resource attribute"},
        {[&] { layer->addNodeSpanStringArrayAttribute(path, "k", pair, 2, TOP); },
         "Invalid node target for span attribute"},
        {[&] { layer->addNodeSpanRecordAttribute(path, "k", R"({"a":1})", TOP); },
         "Invalid node target for span attribute"},
    };
    for (const auto& c : refused) {
        try {
            c.call();
            ADD_FAILURE() << "no refusal: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Nothing to add: the target is not looked at.
    EXPECT_NO_THROW(layer->addNodeSpanAttributes(path, pair, 0, TOP));
    EXPECT_NO_THROW(layer->addNodeSpanStringArrayAttribute(path, "k", pair, 0, TOP));
    EXPECT_NO_THROW(layer->addNextNodeResourceAttributes(path, nullptr, 0, static_cast<NodeTarget>(9)));
}

TEST_F(PythonCorrelationAttributesTest, StringArraysKeepEveryElementCutAtTheValueLimit)
{
    setInteger("sensor.stringTruncationLimit.spanattribute.value", 4);
    const char* values[] = {"abcdefg", nullptr, "xy"};
    layer->addNodeSpanStringArrayAttribute(path, "list", values, 3, CURRENT);
    const auto attributes = node().spanAttributes();
    const correlation::Attribute* list = attributes.find(HashableString("list"));
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(list->getArray().has_value());
    const auto& elements = *list->getArray();
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].getString().text(), "abcd");
    EXPECT_TRUE(elements[0].getString().truncated());
    EXPECT_EQ(elements[1].getString().text(), "");
    EXPECT_EQ(elements[2].getString().text(), "xy");

    log.clear();
    layer->addNodeSpanStringArrayAttribute(path, nullptr, values, 3, CURRENT);
    EXPECT_EQ(lines(util::Log::LEVEL_DEBUG, "addNodeSpanStringArrayAttribute: No attribute name"), 1u);
    layer->addNodeSpanStringArrayAttribute(path, "garbage", nullptr, 3, CURRENT);
    layer->addNodeSpanStringArrayAttribute(path, "garbage", values, static_cast<std::size_t>(-1),
                                           CURRENT);
    EXPECT_EQ(lines(util::Log::LEVEL_WARNING, "addNodeSpanStringArrayAttribute: "), 2u);
    EXPECT_EQ(node().spanAttributes().size(), 1u);
}

TEST_F(PythonCorrelationAttributesTest, RecordsReachTheNodeWholeOrNotAtAll)
{
    layer->addNodeSpanRecordAttribute(path, "order", R"({"id":7,"items":[{"sku":"a"},{"sku":"b"}]})",
                                      CURRENT);
    layer->addNodeSpanRecordArrayAttribute(path, "events", R"([{"n":1},{"n":2}])", NEXT);
    {
        const auto attributes = node().spanAttributes();
        const correlation::Attribute* order = attributes.find(HashableString("order"));
        ASSERT_NE(order, nullptr);
        ASSERT_NE(order->getList(), nullptr);
        EXPECT_EQ(order->getList()->size(), 2u);
        EXPECT_EQ(attributes.size(), 1u);
    }
    EXPECT_THROW(layer->addNodeSpanRecordAttribute(path, "bad", R"({"a":1,"b":null})", CURRENT),
                 std::runtime_error);
    EXPECT_THROW(layer->addNodeSpanRecordAttribute(path, "bad", nullptr, CURRENT),
                 std::exception);
    EXPECT_EQ(node().spanAttributes().find(HashableString("bad")), nullptr);
    enter();
    const auto next = node().spanAttributes();
    const correlation::Attribute* events = next.find(HashableString("events"));
    ASSERT_NE(events, nullptr);
    ASSERT_NE(events->getListArray(), nullptr);
    EXPECT_EQ(events->getListArray()->size(), 2u);
}

} // namespace pythoncorrelationattributestest
