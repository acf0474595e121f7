/*
 * Tests a parser for files of key/value lines and the KeyValueNode list it fills. The fixture
 * writes a text to a scratch file, parses it under a fresh root and flattens the children into
 * pairs, so a test can compare the whole result in order, while warnings land in a recording log.
 * The last tests build lists directly with appendChild() to check filtered iteration, reset() and
 * the release of a very long list.
 */
#include "TestSupport.h"

#include <agent/config/KeyValueNode.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using agent::config::KeyValueNode;
using Entries = std::vector<std::pair<std::string, std::string>>;
using testing::ElementsAre;

class KeyValueFile : public testing::Test {
protected:
    Entries parse(const std::string& content, bool warn = true)
    {
        {
            // The inner block closes the stream, so the content is on disk before the parser opens
            // the file. Binary mode keeps the line ends exactly as given.
            std::ofstream out(path, std::ios::binary);
            out << content;
        }
        KeyValueNode root;
        agent::config::parseKeyValueFile(root, path, &log, warn);
        Entries entries;
        for (auto children = root.children(); children.hasNext();) {
            const KeyValueNode* node = children.next();
            EXPECT_EQ(node->getParent(), &root);
            // Copies the text into strings of its own, because root and its nodes are gone when
            // parse() returns.
            entries.emplace_back(node->getKey().c_str(), node->getValue().c_str());
        }
        return entries;
    }

    pathtest::ScratchDirectory scratch;
    // Built from scratch, so it must stay declared after it.
    std::string path = scratch / "agent.conf";
    configtest::RecordingLog log;
};

TEST_F(KeyValueFile, LineSyntax)
{
    const Entries entries = parse("LogLevel = debug\n"
                                  "-storage=/data/x\n"
                                  "name value with blanks\n"
                                  "a=b=c\n"
                                  "   # only a comment\n"
                                  "\n"
                                  "key#x=1\n"
                                  "=value\n"
                                  "key=\n"
                                  "\tquoted = \"kept\" \r\n");
    // "LogLevel" yields a second entry in lower case, while names already in lower case yield one.
    // A leading dash is dropped, and only the first separator splits, so "a=b=c" gives "b=c". A
    // "#" inside a key starts no comment, and an empty key or value is accepted.
    EXPECT_EQ(entries, (Entries{{"LogLevel", "debug"},
                                {"loglevel", "debug"},
                                {"storage", "/data/x"},
                                {"name", "value with blanks"},
                                {"a", "b=c"},
                                {"key#x", "1"},
                                {"", "value"},
                                {"key", ""},
                                {"quoted", "\"kept\""}}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(KeyValueFile, InvalidLinesAreReportedWithTheirLineNumber)
{
    EXPECT_EQ(parse("\n\nkey=1\nnoseparator\n"), (Entries{{"key", "1"}}));
    EXPECT_THAT(log.containing("No valid key/value pair"),
                ElementsAre(path + ", line 4: No valid key/value pair. Skipping line "
                                   "'noseparator'"));
}

TEST_F(KeyValueFile, CarriageReturnLineEndsSplitButDoNotCount)
{
    EXPECT_EQ(parse("a=1\rbad\rb=2\r"), (Entries{{"a", "1"}, {"b", "2"}}));
    EXPECT_THAT(log.containing("No valid"), ElementsAre(testing::HasSubstr(", line 1: ")));
}

TEST_F(KeyValueFile, SilentWithoutWarningsAndThrowsForAMissingFile)
{
    // The bad line is skipped either way; the last argument only silences the warning.
    EXPECT_EQ(parse("bad\n", false), Entries{});
    EXPECT_TRUE(log.lines().empty());

    KeyValueNode root;
    EXPECT_THAT(configtest::thrownText([&] {
                    agent::config::parseKeyValueFile(root, scratch / "missing", nullptr, true);
                }),
                testing::HasSubstr("missing"));
}

TEST(KeyValueNode, IteratorFiltersByKeyAndResetReleasesEverything)
{
    KeyValueNode root;
    agent::config::appendChild(root, "a", "1");
    agent::config::appendChild(root, "b", "2");
    agent::config::appendChild(root, "a", "3");
    // Starts at the first child and steps over "b", giving "1" and "3". Past the end, next()
    // returns null.
    KeyValueNode::ChildIterator only(root.children().next(), "a");
    std::vector<std::string> values;
    while (only.hasNext()) {
        values.emplace_back(only.next()->getValue().c_str());
    }
    EXPECT_THAT(values, ElementsAre("1", "3"));
    EXPECT_EQ(only.next(), nullptr);

    root.reset();
    EXPECT_FALSE(root.children().hasNext());
    // Appending after a reset starts a fresh list.
    agent::config::appendChild(root, "c", "4");
    auto children = root.children();
    EXPECT_STREQ(children.next()->getKey().c_str(), "c");
    EXPECT_FALSE(children.hasNext());
}

TEST(KeyValueNode, ALongListIsFreedWithoutDeepRecursion)
{
    KeyValueNode root;
    // If releasing one node released the next from within, 200000 nodes would nest as many calls
    // and could exhaust the stack. Getting past reset() is the whole check.
    for (int i = 0; i < 200000; ++i) {
        agent::config::appendChild(root, "k", "v");
    }
    root.reset();
    SUCCEED();
}

} // namespace
