#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJSONErrorCategory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using rapidjsonutil::Extractor;
using testing::HasSubstr;

rapidjson::Document parsed(std::string_view text)
{
    rapidjson::Document document;
    const auto result = rapidjsonutil::parse(document, text);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().what());
    return document;
}

std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(RapidJsonUtilCategory, NamesAndTexts)
{
    const auto& category = rapidjsonutil::RapidJSONErrorCategory::instance();
    EXPECT_STREQ(category.name(), "RapidJSON");
    EXPECT_EQ(category.message(0), "No error.");
    EXPECT_EQ(category.message(3), "Invalid value.");
    EXPECT_EQ(category.message(17), "Unspecific syntax error.");
    EXPECT_EQ(category.message(18), "Unknown error.");
    EXPECT_EQ(category.message(-1), "Unknown error.");
    EXPECT_EQ(&rapidjsonutil::makeErrorCode(5).category(), &category);
    EXPECT_EQ(rapidjsonutil::makeErrorCode(5).value(), 5);
}

TEST(RapidJsonUtilCheckParseResult, SuccessErrorAndDepthLimit)
{
    EXPECT_TRUE(rapidjsonutil::checkParseResult(false, 1024, rapidjson::kParseErrorNone, 0));

    const auto error =
        rapidjsonutil::checkParseResult(false, 1024, rapidjson::kParseErrorValueInvalid, 7);
    ASSERT_FALSE(error);
    EXPECT_STREQ(error.error().what(),
                 "rapidjsonutil: JSON parse error at offset 7: Invalid value. (RapidJSON:3)");
    EXPECT_EQ(error.error().code(), rapidjsonutil::makeErrorCode(3));

    // The handler's refusal also sets a parse error; the limit is what the text reports.
    const auto limit =
        rapidjsonutil::checkParseResult(true, 1024, rapidjson::kParseErrorTermination, 1024);
    ASSERT_FALSE(limit);
    EXPECT_STREQ(limit.error().what(),
                 "rapidjsonutil: JSON max depth limit 1024 reached while parsing at offset 1024");
    EXPECT_EQ(limit.error().code(), rapidjsonutil::makeErrorCode(17));
}

TEST(RapidJsonUtilParse, DepthLimitStopsDeepNestingWithoutExhaustingTheStack)
{
    rapidjson::Document document;
    EXPECT_TRUE(rapidjsonutil::parse(document, nested(1024)));

    // Far deeper than the recursive reader could survive without the limit.
    const auto deep = rapidjsonutil::parse(document, nested(200000));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().what(), HasSubstr("max depth limit 1024 reached"));

    const auto small = rapidjsonutil::parse(document, "{\"a\":[{\"b\":1}]}", 2);
    ASSERT_FALSE(small);
    EXPECT_STREQ(small.error().what(),
                 "rapidjsonutil: JSON max depth limit 2 reached while parsing at offset 7");
}

TEST(RapidJsonUtilParse, StrictWholeText)
{
    struct Case {
        std::string_view text;
        bool ok;
        std::string_view message;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF[\"a\"]", true, ""},
        {" [1] \n", true, ""},
        {"", false, "rapidjsonutil: JSON parse error at offset 0: The document is empty."},
        {"[1] x", false,
         "rapidjsonutil: JSON parse error at offset 4: The document root must "
         "not be followed by other values. (RapidJSON:2)"},
        {"[1,]", false, "rapidjsonutil: JSON parse error at offset 3: Invalid value."},
        {"[\"a", false, "Missing a closing quotation mark in string."},
        // The reader stops at a NUL byte; the bytes after it are still text after the value.
        {std::string_view("[1]\0]", 5), false,
         "rapidjsonutil: JSON parse error at offset 3: The document root must not be followed"},
        {std::string_view("[1] \0", 5), false, "at offset 4"},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        const auto result = rapidjsonutil::parse(document, c.text);
        EXPECT_EQ(result.has_value(), c.ok) << c.text;
        if (!c.ok && !result) {
            EXPECT_THAT(result.error().what(), HasSubstr(c.message)) << c.text;
        }
    }
}

TEST(RapidJsonUtilParse, FailureKeepsThePreviousDocument)
{
    rapidjson::Document document;
    ASSERT_TRUE(rapidjsonutil::parse(document, R"(["kept"])"));
    for (const std::string_view bad :
         {std::string_view("[\"x\",]"), std::string_view("[\"x\"]\0[", 7),
          std::string_view("[[[\"x\"]]]")}) {
        EXPECT_FALSE(rapidjsonutil::parse(document, bad, 2)) << bad;
        ASSERT_TRUE(document.IsArray());
        EXPECT_STREQ(document[0].GetString(), "kept");
    }
}

TEST(RapidJsonUtilParse, TextNeedNotBeTerminated)
{
    const std::string buffer = "[\"ab\"]]]";
    rapidjson::Document document;
    ASSERT_TRUE(rapidjsonutil::parse(document, std::string_view(buffer).substr(0, 6)));
    EXPECT_EQ(Extractor(document).getArray().Size(), 1u);
}

TEST(RapidJsonUtilExtractor, PathsOfNestedValues)
{
    const auto document = parsed(R"({"a":[[1,2],[3]],"b":{"c":"x"}})");
    const Extractor root(document);
    EXPECT_EQ(root.path(), "/");
    EXPECT_EQ(root.withValue(document["a"][1][0]).path(), "/a/1/0");
    EXPECT_EQ(root.withValue(document["b"]["c"]).path(), "/b/c");
    EXPECT_EQ(root.withValue(document["a"][0][1]).root(),
              &static_cast<const rapidjson::Value&>(document));
}

TEST(RapidJsonUtilExtractor, TypeMismatchNamesTypeAndPath)
{
    const auto document = parsed(R"({"x":"1","list":["a",2]})");
    const Extractor root(document);
    try {
        root.withValue(document["x"]).getArray();
        FAIL() << "no throw";
    } catch (const rapidjsonutil::Error& e) {
        EXPECT_STREQ(e.what(),
                     "rapidjsonutil::Extractor: cannot extract array when type is 5. Path: /x");
        EXPECT_EQ(e.code(), rapidjsonutil::makeErrorCode(17));
    }
    try {
        std::string out = "untouched";
        rapidjsonutil::copyString(root.withValue(document["list"][1]), out);
        FAIL() << "no throw";
    } catch (const rapidjsonutil::Error& e) {
        EXPECT_STREQ(e.what(), "rapidjsonutil::Extractor: cannot extract std::string when type "
                               "is 6. Path: /list/1");
    }
    EXPECT_THROW(root.getStringView(), rapidjsonutil::Error);
}

TEST(RapidJsonUtilExtractor, StringsKeepEmbeddedNul)
{
    const auto document = parsed(R"(["a\u0000b"])");
    const Extractor root(document);
    std::string out;
    rapidjsonutil::copyString(root.withValue(root.getArray()[0]), out);
    EXPECT_EQ(out, std::string("a\0b", 3));
    EXPECT_EQ(root.withValue(document[0]).getString().size(), 3u);
}

} // namespace
