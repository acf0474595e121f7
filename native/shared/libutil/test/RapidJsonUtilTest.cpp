/*
 * Checks the rapidjsonutil wrappers around RapidJSON: parsing under a depth limit and a memory
 * limit, error codes and texts, strict and lenient reads through Extractor, and the free functions
 * that read members by name. Most tests turn a JSON text into a document with parsed or parse,
 * wrap it in an Extractor or pass it on directly, and compare values, paths and exact error texts.
 * The tests share no state, and each builds its own documents. Strict reads report a mismatch by
 * throwing rapidjsonutil::Error, while lenient ones fall back to a default.
 */
#include <rapidjsonutil/Allocation.h>
#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJSONErrorCategory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using rapidjsonutil::Extractor;
using testing::HasSubstr;

// Uses EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
// void. After a failed parse the caller therefore still gets a document, holding null, and the
// test goes on with the failure recorded.
rapidjson::Document parsed(std::string_view text)
{
    rapidjson::Document document;
    const auto result = rapidjsonutil::parse(document, text);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().what());
    return document;
}

// Gives exactly depth levels of empty arrays: nested(2) is "[[]]".
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Codes 0 to 17 have a text of their own at the ends of the range; 18 and -1 lie just outside it
// and share the fallback text. The category is compared by address, since std::error_code equality
// relies on there being one instance.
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

    // The numeric code reaches the caller in two ways: as the "(RapidJSON:3)" ending of the text
    // and as the value of code().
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
    // The code is 17, the unspecific error, and not the termination code that was passed in, so
    // callers tell a depth stop from other errors by the text.
    EXPECT_EQ(limit.error().code(), rapidjsonutil::makeErrorCode(17));
}

TEST(RapidJsonUtilParse, DepthLimitStopsDeepNestingWithoutExhaustingTheStack)
{
    rapidjson::Document document;
    // The limit is inclusive: 1024 levels pass with the default, and
    // ThrowingFormReportsTheSameError shows 1025 being refused.
    EXPECT_TRUE(rapidjsonutil::parse(document, nested(1024)));

    // Far deeper than the recursive reader could survive without the limit.
    const auto deep = rapidjsonutil::parse(document, nested(200000));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error().what(), HasSubstr("max depth limit 1024 reached"));

    // Objects and arrays both count as levels. With a limit of 2, the outer object is level 1, the
    // array level 2 and the inner object level 3. Its brace is at index 6 and has been consumed
    // when the handler refuses it, hence offset 7.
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
        // Matched as a substring, so a row may give just the part of the text that matters to it.
        // Unused when ok is true.
        std::string_view message;
    };
    // A leading UTF-8 byte order mark and whitespace around the value are accepted. Offsets count
    // from zero and point at the byte that broke the parse: in "[1,]" it is the bracket at 3, in
    // "[1] x" the x at 4. The rows with a NUL pass an explicit length, since a view made from the
    // bare literal would end before it.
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
        // error() may only be read on a failed result, so a row that parses against expectation is
        // reported by the line above and skipped here.
        if (!c.ok && !result) {
            EXPECT_THAT(result.error().what(), HasSubstr(c.message)) << c.text;
        }
    }
}

TEST(RapidJsonUtilParse, FailureKeepsThePreviousDocument)
{
    rapidjson::Document document;
    ASSERT_TRUE(rapidjsonutil::parse(document, R"(["kept"])"));
    // Three different ways to fail, all under a depth limit of 2: a syntax error after a string
    // was already read, a complete value followed by more bytes, and a third nesting level. The
    // first two nest one level deep, so the limit plays no part in them.
    for (const std::string_view bad :
         {std::string_view("[\"x\",]"), std::string_view("[\"x\"]\0[", 7),
          std::string_view("[[[\"x\"]]]")}) {
        EXPECT_FALSE(rapidjsonutil::parse(document, bad, 2)) << bad;
        ASSERT_TRUE(document.IsArray());
        // Reading the string, and not just the type, shows that the memory behind the old content
        // is also still in place.
        EXPECT_STREQ(document[0].GetString(), "kept");
    }
}

TEST(RapidJsonUtilParse, AnExhaustedHeapFailsTheParseAndKeepsTheDocument)
{
    // The strings are 41 to 44 characters long, too long for RapidJSON to store inside the value
    // itself, so each one needs memory from the document's pool.
    std::string big = "{\"a\":[";
    for (int i = 0; i < 2000; ++i) {
        big += "\"" + std::string(40, 'x') + std::to_string(i) + "\",";
    }
    // The closing number takes up the comma left by the loop and makes the array 2001 elements
    // long.
    big += "1]}";
    rapidjson::Document document;
    ASSERT_TRUE(rapidjsonutil::parse(document, R"({"kept":1})"));
    // Each limit runs out at another place: the reader's and the document's stacks, the
    // first pool chunk, a later one.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{300}, std::size_t{5000},
                                    std::size_t{70000}, std::size_t{150000}}) {
        SCOPED_TRACE(limit);
        // Declared inside the loop so that one limit ends before the next begins. The text and the
        // kept document are built earlier, outside any limit.
        const rapidjsonutil::ScopedAllocationLimit scoped(limit);
        const auto result = rapidjsonutil::parse(document, big);
        ASSERT_FALSE(result);
        // Running out of memory is reported with the standard generic code and not with one from
        // the RapidJSON category, so callers can tell it from bad input.
        EXPECT_EQ(result.error().code(), std::make_error_code(std::errc::not_enough_memory));
        EXPECT_THAT(result.error().what(), HasSubstr("out of memory while parsing JSON"));
        ASSERT_TRUE(document.IsObject());
        EXPECT_TRUE(document.HasMember("kept"));
    }
    {
        // A writer's buffer fails with the exception instead of writing through null.
        const rapidjsonutil::ScopedAllocationLimit scoped(0);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        EXPECT_THROW(document.Accept(writer), std::bad_alloc);
    }
    // With the limits out of scope the same text parses, so the failures above came from the
    // limits and left the document usable as a target.
    ASSERT_TRUE(rapidjsonutil::parse(document, big));
    EXPECT_EQ(document["a"].Size(), 2001u);
}

TEST(RapidJsonUtilParse, TextNeedNotBeTerminated)
{
    const std::string buffer = "[\"ab\"]]]";
    rapidjson::Document document;
    // The view covers just ["ab"], while the buffer goes on with two more brackets. A parser that
    // read on to the terminating NUL would report text after the root.
    ASSERT_TRUE(rapidjsonutil::parse(document, std::string_view(buffer).substr(0, 6)));
    EXPECT_EQ(Extractor(document).getArray().Size(), 1u);
}

TEST(RapidJsonUtilExtractor, PathsOfNestedValues)
{
    const auto document = parsed(R"({"a":[[1,2],[3]],"b":{"c":"x"}})");
    const Extractor root(document);
    EXPECT_EQ(root.path(), "/");
    // withValue is given just the node, yet path names each step down from the root: member names
    // for objects, indexes from zero for arrays.
    EXPECT_EQ(root.withValue(document["a"][1][0]).path(), "/a/1/0");
    EXPECT_EQ(root.withValue(document["b"]["c"]).path(), "/b/c");
    // withValue changes the current value and keeps the root. The cast is there because Document
    // derives from Value and the addresses are compared as Value pointers.
    EXPECT_EQ(root.withValue(document["a"][0][1]).root(),
              &static_cast<const rapidjson::Value&>(document));
}

// The numbers in the texts are RapidJSON's Type values: 0 null, 1 false, 2 true, 3 object, 4
// array, 5 string, 6 number.
TEST(RapidJsonUtilExtractor, TypeMismatchNamesTypeAndPath)
{
    const auto document = parsed(R"({"x":"1","list":["a",2]})");
    const Extractor root(document);
    try {
        root.withValue(document["x"]).getArray();
        // Reached if the strict read returns normally; without it a missing exception would let
        // the test pass unnoticed.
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

// Runs call and returns the text of the Error it throws, after checking that the code is 17. The
// fallback text matches none of the expected messages, so a call that does not throw fails the
// caller's comparison. Exceptions of other types pass through to the test framework.
std::string thrownText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const rapidjsonutil::Error& e) {
        EXPECT_EQ(e.code(), rapidjsonutil::makeErrorCode(17)) << e.what();
        return e.what();
    }
    return "<no throw>";
}

TEST(RapidJsonUtilExtractor, MemberLookupAndStrictGettersTable)
{
    using Get = std::function<void(const Extractor&)>;
    struct Case {
        std::string_view json;
        Get read;
        std::string_view error; // empty: must not throw
    };
    const Get getA = [](const Extractor& e) { e.get("a"); };
    const Get getIntX = [](const Extractor& e) { e.get("x").getInt(); };
    const Get getInt64X = [](const Extractor& e) { e.get("x").getInt64(); };
    const Get getBoolX = [](const Extractor& e) { e.get("x").getBool(); };
    const Get getObjectX = [](const Extractor& e) { e.get("x").getObject(); };
    const Get findOnRoot = [](const Extractor& e) { e.find("k"); };
    // Strict getters do not convert. 3000000000 is above the 32-bit maximum 2147483647, so getInt
    // refuses it and getInt64 takes it; 1.5 is not truncated, and 0 is not a boolean. A number out
    // of range is still reported as type 6, the same as a wrong type would be. Calling find on an
    // array throws instead of reporting the name as absent, and chained get calls extend the path,
    // as in /o/x.
    const Case cases[] = {
        {R"({"b":1})", getA, R"(rapidjsonutil::Extractor: cannot find "a". Path: /)"},
        {R"({"x":"1"})", getIntX,
         "rapidjsonutil::Extractor: cannot extract int when type is 5. Path: /x"},
        {R"([1])", findOnRoot,
         "rapidjsonutil::Extractor: can only index 'k' when the JSON type is an object, but "
         "type is 4. Path: /"},
        {R"({"x":3000000000})", getIntX,
         "rapidjsonutil::Extractor: cannot extract int when type is 6. Path: /x"},
        {R"({"x":3000000000})", getInt64X, ""},
        {R"({"x":1.5})", getInt64X,
         "rapidjsonutil::Extractor: cannot extract int64_t when type is 6. Path: /x"},
        {R"({"x":18446744073709551615})", getInt64X, "cannot extract int64_t"},
        {R"({"x":0})", getBoolX,
         "rapidjsonutil::Extractor: cannot extract bool when type is 6. Path: /x"},
        {R"({"x":false})", getBoolX, ""},
        {R"({"x":[]})", getObjectX,
         "rapidjsonutil::Extractor: cannot extract object when type is 4. Path: /x"},
        {R"({"o":{"x":null}})", [](const Extractor& e) { e.get("o").get("x").getString(); },
         "rapidjsonutil::Extractor: cannot extract std::string when type is 0. Path: /o/x"},
    };
    for (const auto& c : cases) {
        const auto document = parsed(c.json);
        const Extractor root(document);
        if (c.error.empty()) {
            EXPECT_NO_THROW(c.read(root)) << c.json;
        } else {
            EXPECT_THAT(thrownText([&] { c.read(root); }), HasSubstr(std::string(c.error)))
                << c.json;
        }
    }
}

TEST(RapidJsonUtilExtractor, FindTakesFirstExactMatch)
{
    // Duplicate names are legal JSON; the first one wins. Names with a NUL compare in full.
    const auto document = parsed(R"({"a\u0000b":0,"a":1,"a":2,"":3})");
    const Extractor root(document);
    EXPECT_EQ(root.get("a").getInt(), 1);
    EXPECT_EQ(root.get(std::string_view("a\0b", 3)).getInt(), 0);
    EXPECT_EQ(root.get("").getInt(), 3);
    // Names are case-sensitive, and find reports an absent name with an empty result where get
    // throws.
    EXPECT_FALSE(root.find("A").has_value());
    EXPECT_TRUE(root.isObject());
    EXPECT_TRUE(root.get("a").isNumber());
    EXPECT_FALSE(root.get("a").isString());
}

TEST(RapidJsonUtilExtractor, LenientNumbersAndStringsTable)
{
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto uint64Max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view json;
        std::int64_t int64OrSeven;
        std::uint64_t uint64OrSeven;
    };
    // Integers keep their 64 bits and are reinterpreted: -5 read as unsigned is
    // 18446744073709551611, and the unsigned maximum read as signed is -1. Numbers parsed as
    // doubles are truncated toward zero and clamped to the target range instead, so -5.0 read as
    // unsigned gives 0. 9223372036854775808.0 is one above the signed maximum, so it is clamped
    // there but fits unsigned. Texts, booleans and null give the default; 7 is no row's real
    // value, so a fallback cannot be mistaken for a read.
    const Case cases[] = {
        {"42", 42, 42},
        {"-5", -5, static_cast<std::uint64_t>(-5)},
        {"18446744073709551615", -1, uint64Max},
        {"1e300", int64Max, uint64Max},
        {"-1e300", int64Min, 0},
        {"-5.0", -5, 0},
        {"2.9", 2, 2},
        {"-2.9", -2, 0},
        {"9223372036854775808.0", int64Max, 9223372036854775808ull},
        {"\"12\"", 7, 7},
        {"true", 7, 7},
        {"null", 7, 7},
    };
    for (const auto& c : cases) {
        const auto document = parsed(std::string("[") + std::string(c.json) + "]");
        const auto value = Extractor(document).withValue(document[0]);
        EXPECT_EQ(value.getInt64Or(7), c.int64OrSeven) << c.json;
        EXPECT_EQ(value.getUint64Or(7), c.uint64OrSeven) << c.json;
    }
    const auto document = parsed(R"(["s",1])");
    const Extractor root(document);
    EXPECT_EQ(root.withValue(document[0]).getStringOr("d"), "s");
    EXPECT_EQ(root.withValue(document[1]).getStringOr("d"), "d");
    EXPECT_EQ(root.withValue(document[1]).getStringViewOrEmpty(), "");
    EXPECT_EQ(root.withValue(document[1]).getInt64OrZero(), 1);
    EXPECT_EQ(root.withValue(document[0]).getUint64OrZero(), 0u);
}

TEST(RapidJsonUtilExtractor, ToJsonStringIsCompact)
{
    const auto document = parsed(" { \"a\" : [ 1 , 2.5 , \"x\\\"y\" ] , \"b\" : null } ");
    const Extractor root(document);
    // Whitespace between tokens is dropped, member order is kept, and the quote inside the string
    // is escaped again.
    EXPECT_EQ(root.toJsonString(), R"({"a":[1,2.5,"x\"y"],"b":null})");
    EXPECT_EQ(root.get("a").toJsonString(), R"([1,2.5,"x\"y"])");

    // A value built in code can hold what JSON cannot write.
    rapidjson::Value nan(std::numeric_limits<double>::quiet_NaN());
    // RapidJSON's writer refuses NaN by default, and toJsonString turns that refusal into an
    // Error. The value is its own root here, hence the path "/".
    EXPECT_EQ(thrownText([&] { Extractor(nan).toJsonString(); }),
              "rapidjsonutil::Extractor: cannot stringify, got nullptr for 6. Path: /");
}

TEST(RapidJsonUtilMembers, LenientMemberReadsNeverThrow)
{
    const auto document =
        parsed(R"({"s":"text","n":2.9,"m":-2.9,"i":-7,"b":true,"zero":0,"big":1e300})");
    std::string out = "untouched";
    EXPECT_TRUE(rapidjsonutil::tryGetString(document, "s", out));
    EXPECT_EQ(out, "text");
    out = "untouched";
    EXPECT_FALSE(rapidjsonutil::tryGetString(document, "n", out));
    EXPECT_FALSE(rapidjsonutil::tryGetString(document, "missing", out));
    // The output is written on success alone, so after both failed reads it still holds what the
    // caller put there.
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(rapidjsonutil::getString(document, "s"), "text");
    EXPECT_EQ(rapidjsonutil::getString(document, "b"), "");

    EXPECT_TRUE(rapidjsonutil::getBool(document, false, "b"));
    // The default is the opposite of what a numeric conversion of 0 would give, so a true result
    // can only be the fallback.
    EXPECT_TRUE(rapidjsonutil::getBool(document, true, "zero")); // 0 is not a boolean
    EXPECT_FALSE(rapidjsonutil::getBool(document, false, "missing"));

    EXPECT_EQ(rapidjsonutil::getNumber(document, 9, "n"), 2);
    EXPECT_EQ(rapidjsonutil::getNumber(document, 9, "m"), -2);
    EXPECT_EQ(rapidjsonutil::getNumber(document, 9, "i"), -7);
    EXPECT_EQ(rapidjsonutil::getNumber(document, 9, "s"), 9);
    EXPECT_EQ(rapidjsonutil::getNumber(document, 9, "missing"), 9);
    // A negative default (the mark of "absent") comes back as it was given.
    EXPECT_EQ(rapidjsonutil::getNumber(document, -1, "missing"), -1);
    EXPECT_EQ(rapidjsonutil::getNumber(document, -1, "s"), -1);
    EXPECT_EQ(rapidjsonutil::getNumber64(document, 9, "big"),
              std::numeric_limits<std::int64_t>::max());

    // A value that is no object has no members.
    const rapidjson::Value array(rapidjson::kArrayType);
    EXPECT_FALSE(rapidjsonutil::tryGetString(array, "s", out));
    EXPECT_EQ(rapidjsonutil::getNumber(array, 4, "n"), 4);
    EXPECT_TRUE(rapidjsonutil::getBool(array, true, "b"));
    EXPECT_EQ(rapidjsonutil::getStringOr(array, "d", "s"), "d");
    EXPECT_TRUE(rapidjsonutil::getStringMap(array, "m").empty());
}

TEST(RapidJsonUtilMembers, NumbersKeepTheir64BitsOrTheLow32)
{
    const auto document = parsed(
        R"({"u64":18446744073709551615,"i64":-5000000000,"d":-30.9,"i":30,"t":"7","n":null})");
    struct Case {
        const char* name;
        std::int64_t number64;
        std::int32_t number;
    };
    // The two getters get different defaults, 11 and 12, so a fallback shows which call it came
    // from. For i64 the low 32 bits are -5000000000 + 4294967296 = -705032704.
    for (const Case& c : {
             Case{"u64", -1, -1},                  // all 64 bits, seen as signed
             Case{"i64", -5000000000, -705032704}, // the low 32 bits of it
             Case{"d", -30, -30},                  // truncated toward zero
             Case{"i", 30, 30},
             Case{"t", 11, 12}, // a text is no number: the defaults
             Case{"n", 11, 12},
             Case{"missing", 11, 12},
         }) {
        EXPECT_EQ(rapidjsonutil::getNumber64(document, 11, c.name), c.number64) << c.name;
        EXPECT_EQ(rapidjsonutil::getNumber(document, 12, c.name), c.number) << c.name;
    }
}

TEST(RapidJsonUtilMembers, TextsFlagsArraysAndMapsFallBackMemberByMember)
{
    const auto document = parsed(R"({"s":"text","b":false,"n":1,
        "a":["x",1,null,"y",{}],
        "m":{"k":"v","num":3,"k":"later"}})");
    EXPECT_EQ(rapidjsonutil::getStringOr(document, "d", "s"), "text");
    EXPECT_EQ(rapidjsonutil::getStringOr(document, "d", "n"), "d");
    EXPECT_EQ(rapidjsonutil::getStringOr(document, "d", "missing"), "d");

    // The first half of the pair says whether a boolean was found, the second is its value. A
    // stored false gives {true, false}, which keeps it apart from an absent or non-boolean member,
    // {false, false}.
    EXPECT_EQ(rapidjsonutil::getOptionalBool(document, "b"), std::make_pair(true, false));
    EXPECT_EQ(rapidjsonutil::getOptionalBool(document, "n"), std::make_pair(false, false));
    EXPECT_EQ(rapidjsonutil::getOptionalBool(document, "missing"), std::make_pair(false, false));

    // Elements that are not strings are left out, so indexes in the result need not match those in
    // the JSON array.
    EXPECT_EQ(rapidjsonutil::getStringArray(document, "a"), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(rapidjsonutil::getStringArray(document, "m").empty());
    EXPECT_TRUE(rapidjsonutil::getStringArray(document, "missing").empty());

    // Unlike the array reader, the map keeps the key of a non-string member and gives it an empty
    // text. For a repeated name the last value wins, whereas Extractor::get takes the first.
    EXPECT_EQ(rapidjsonutil::getStringMap(document, "m"),
              (std::map<std::string, std::string>{{"k", "later"}, {"num", ""}}));
    EXPECT_TRUE(rapidjsonutil::getStringMap(document, "a").empty());
}

TEST(RapidJsonUtilParse, ThrowingFormReportsTheSameError)
{
    rapidjson::Document document;
    EXPECT_NO_THROW(rapidjsonutil::parseOrThrow(document, "\xEF\xBB\xBF{\"a\":1}"));
    EXPECT_TRUE(document.IsObject());
    try {
        rapidjsonutil::parseOrThrow(document, "[1,]");
        FAIL() << "no throw";
    } catch (const rapidjsonutil::Error& e) {
        EXPECT_STREQ(e.what(),
                     "rapidjsonutil: JSON parse error at offset 3: Invalid value. (RapidJSON:3)");
        EXPECT_EQ(e.code(), rapidjsonutil::makeErrorCode(3));
    }
    // The throwing form also leaves the target alone on failure: it is still the object from the
    // first parse, although the failed text starts an array.
    EXPECT_TRUE(document.IsObject()); // kept
    EXPECT_THROW(rapidjsonutil::parseOrThrow(document, nested(1025)), rapidjsonutil::Error);
}

} // namespace
