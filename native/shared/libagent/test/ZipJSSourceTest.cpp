/*
 * These tests build small JavaScript agent archives, load them into ZipJSSource and compare the
 * version, core scripts, modules and feature hashes that it reports. The fixture's build method
 * writes the entries to a zip, reopens its bytes from memory and constructs the source, so a
 * broken archive surfaces there as an exception. The expectations are therefore the contract for
 * directory names, script names and properties inside an archive. The last test feeds the
 * properties parser directly and needs no archive.
 */
#include "JSAgentArchiveTestSupport.h"

#include <agent/configuration/ZipJSSource.h>
#include <util/MinizipException.h>
#include <util/ZipFile.h>

#include <PathTestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zipjssourcetest {

using agent::configuration::ZipJSSource;
using jsagenttest::Entries;

// The archive handle is local to build and is gone when it returns, so the getters that the tests
// call later have to work without it.
class ZipJSSourceTest : public ::testing::Test {
protected:
    /// The source built from the entries, read from memory.
    ZipJSSource build(long version, const Entries& entries)
    {
        // The counter gives every archive its own path (a0.zip, a1.zip and so on), because one
        // test may call build several times within the same scratch directory.
        const std::string bytes =
            jsagenttest::makeArchive(m_scratch / ("a" + std::to_string(m_count++) + ".zip"), entries);
        util::ZipFile zip = util::openZipInMemory(std::vector<char>(bytes.begin(), bytes.end()));
        return ZipJSSource(version, zip);
    }

    pathtest::ScratchDirectory m_scratch;
    int m_count = 0;
};

// A given version of 7 wins over the property's 42, while -1 hands the decision to the property.
// Its number may follow a blank and be followed by other text (" 15x" gives 15). Text without a
// number, or a missing property, gives 0 instead of an error, and of two version lines the last
// one counts.
TEST_F(ZipJSSourceTest, VersionComesFromTheCallerOrElseFromTheCoreProperties)
{
    struct Case {
        long given;
        std::string property;
        long expected;
    };
    const std::vector<Case> cases = {
        {-1, "version=42", 42}, {7, "version=42", 7},    {-1, "version=abc", 0},
        {-1, "version= 15x", 15}, {-1, "other=3", 0}, {-1, "version=-9\nversion=12", 12},
    };
    for (const Case& c : cases) {
        // The archive holds nothing but the properties, which is enough to construct a source:
        // both cores are then empty strings and the hash list is empty.
        const ZipJSSource source = build(c.given, {{"core/module.properties", c.property}});
        EXPECT_EQ(source.getVersion(), c.expected) << c.given << " " << c.property;
        EXPECT_EQ(source.getCore(false), "");
        EXPECT_EQ(source.getCore(true), "");
        EXPECT_TRUE(source.getFeatureHashes().empty());
    }
}

TEST_F(ZipJSSourceTest, ArchiveWithoutCorePropertiesIsUnusable)
{
    // The second archive differs from a usable one only in the capital C of its directory, so it
    // pins down that the lookup is case-sensitive.
    for (const Entries& entries : {Entries{{"core/c_core.js", "x"}},
                                   Entries{{"Core/module.properties", "version=1"}}}) {
        EXPECT_THROW(build(-1, entries), util::MinizipException);
    }
    // Bytes that are no zip at all already fail on opening, before any ZipJSSource exists.
    const std::vector<char> garbage = {'n', 'o', ' ', 'z', 'i', 'p'};
    EXPECT_THROW(util::openZipInMemory(garbage), util::MinizipException);
}

TEST_F(ZipJSSourceTest, CoreAndModulesWithTheirDebugVariants)
{
    // A module's script is named after the first character of its feature hash, an underscore and
    // the directory name without its one-letter prefix. With hash "abc", directory "a_dom" thus
    // leads to "a_dom.js", while "core2" has no prefix to lose and leads to "2_core2.js". The
    // debug variant adds "_dbg" before the extension.
    const ZipJSSource source = build(-1, {{"core/module.properties", "version=3"},
                                          {"core/c_core.js", "core"},
                                          {"core/c_core_dbg.js", "core dbg"},
                                          // "x_" stays as it is: too short to lose its prefix.
                                          {"x_/module.properties", "featurehash=h"},
                                          {"x_/h_x_.js", "short"},
                                          {"a_dom/module.properties", "featurehash=abc"},
                                          {"a_dom/a_dom.js", "dom"},
                                          {"a_dom/a_dom_dbg.js", "dom dbg"},
                                          // "core2" is a module, only "core" is the core.
                                          {"core2/module.properties", "featurehash=2"},
                                          {"core2/2_core2.js", "core2"},
                                          // Left out: no feature hash, no code.
                                          {"nohash/module.properties", "featurehash="},
                                          {"nohash/_nohash.js", "never"},
                                          {"nocode/module.properties", "featurehash=n"},
                                          {"nocode/n_nocode_dbg.js", "never"},
                                          {"toplevel.js", "ignored"}});
    EXPECT_EQ(source.getVersion(), 3);
    EXPECT_EQ(source.getCore(false), "core");
    EXPECT_EQ(source.getCore(true), "core dbg");
    // Directories in byte order: "a_dom", "core2", "nocode", "nohash", "x_".
    EXPECT_EQ(source.getFeatureHashes(), (std::vector<char>{'a', '2', 'h'}));
    struct Case {
        char hash;
        std::string code;
        std::string debugCode;
    };
    // A module without a debug script answers the debug request with an empty string and does not
    // fall back to its normal code. A module that was left out ('n') looks the same as a hash that
    // the archive never mentions ('z').
    for (const Case& c : std::vector<Case>{{'a', "dom", "dom dbg"},
                                            {'2', "core2", ""},
                                            {'h', "short", ""},
                                            {'n', "", ""},
                                            {'z', "", ""}}) {
        EXPECT_EQ(source.getModule(c.hash, false), c.code) << c.hash;
        EXPECT_EQ(source.getModule(c.hash, true), c.debugCode) << c.hash;
    }
}

TEST_F(ZipJSSourceTest, MissingCoreScriptLeavesBothCoresEmpty)
{
    // The debug core is only read after the core itself.
    const ZipJSSource source =
        build(1, {{"core/module.properties", "version=1"}, {"core/c_core_dbg.js", "dbg"}});
    EXPECT_EQ(source.getCore(false), "");
    EXPECT_EQ(source.getCore(true), "");
}

// Both directories claim 'q', and the hash list is not freed of duplicates, so a caller that walks
// it meets the same module twice.
TEST_F(ZipJSSourceTest, SameFeatureHashTwiceKeepsTheLaterTextsAndBothHashes)
{
    const ZipJSSource source = build(1, {{"core/module.properties", "version=1"},
                                         {"b_bar/module.properties", "featurehash=q"},
                                         {"b_bar/q_bar.js", "bar"},
                                         {"a_foo/module.properties", "featurehash=q"},
                                         {"a_foo/q_foo.js", "foo"},
                                         {"a_foo/q_foo_dbg.js", "foo dbg"}});
    EXPECT_EQ(source.getFeatureHashes(), (std::vector<char>{'q', 'q'}));
    // "b_bar" comes second in byte order, whatever the archive's order.
    EXPECT_EQ(source.getModule('q', false), "bar");
    // The later module replaces the pair of texts as a whole: "b_bar" has no debug script, so "foo
    // dbg" must not survive next to the code of "bar".
    EXPECT_EQ(source.getModule('q', true), "");
}

TEST(ZipJSSourceProperties, LinesAreSplitAtTheFirstEqualsSignAndTakenVerbatim)
{
    using Properties = ZipJSSource::Properties;
    struct Case {
        std::string text;
        Properties expected;
    };
    // Line feed, carriage return and the pair of both each end a line. A line without an equals
    // sign is dropped, which is also what happens to the "# note" line here. Blanks around the
    // value stay, an empty key or value is kept, and a repeated key takes its last value.
    const std::vector<Case> cases = {
        {"k= v =w", {{"k", " v =w"}}},
        {"# note\na=1\na=2", {{"a", "2"}}},
        {"a=1\r\nb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"=empty key\nno equals here\n", {{"", "empty key"}}},
        {"x=\n", {{"x", ""}}},
        {"first line\nsecond=2", {{"second", "2"}}},
        {"no equals at all\n\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZipJSSource::parseModuleProperties(c.text), c.expected) << c.text;
    }
}

} // namespace zipjssourcetest
