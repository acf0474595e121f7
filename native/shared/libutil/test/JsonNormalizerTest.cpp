/*
 * Runs the normalizer over small documents and checks the result code, the text written through
 * the appender and the position where reading ended. In a top-level object the keys are kept and
 * each value becomes the placeholder text; a top-level array turns into one placeholder as a
 * whole. The normalize helper bundles one call with its three outputs, and the later tests call
 * scan directly to look at the token list. The result codes seen here are 0 for success, 1 for
 * nothing to reduce or incomplete text, 2 for invalid, 3 for a null text and 4 for nesting that is
 * too deep.
 */
#include <util/JsonNormalizer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using util::JsonNormalizer;

namespace {

// Collects the output in one string, whichever of the two overloads a piece arrives through.
class StringAppender : public JsonNormalizer::IStringAppender {
public:
    void append(const char* text, std::size_t length) override { m_text.append(text, length); }
    void append(char c) override { m_text += c; }
    std::string m_text;
};

struct Normalized {
    unsigned result;
    std::string text;
    std::size_t end; // offset of the end out-pointer
};

Normalized normalize(const std::string& json)
{
    JsonNormalizer::TokenVector tokens;
    StringAppender appender;
    const char* end = nullptr;
    const unsigned result =
        JsonNormalizer::normalize(tokens, json.data(), json.size(), end, appender, "[L]");
    // The subtraction relies on normalize pointing end into the text even when it reduces nothing;
    // in that case the offset is 0.
    return {result, appender.m_text, static_cast<std::size_t>(end - json.data())};
}

} // namespace

TEST(JsonNormalizerTest, ReducesDocumentsToTheirShape)
{
    // The string type matters for the last row, whose 51 brackets are built at run time. Note that
    // "[]" becomes the placeholder while "{}" stays as it is, having no value to replace.
    const struct {
        std::string json;
        unsigned result;
        std::string text;
    } cases[] = {
        {R"({"a": 1, "b": [1, 2], "c": {"d": 3}})", 0, R"({"a":[L],"b":[L],"c":[L]})"},
        {R"([1, {"a": 2}, "x"])", 0, "[L]"},
        {"[]", 0, "[L]"},
        {"{}", 0, "{}"},
        {R"( {"a":true,"b":null} )", 0, R"({"a":[L],"b":[L]})"},
        // Single-quoted and bare keys come out in double quotes; escapes stay as written.
        {R"({'a': 1, b: 2, "c\"d": 3})", 0, R"({"a":[L],"b":[L],"c\"d":[L]})"},
        {R"({"a"})", 0, "{[L]}"}, // a value without a key
        {R"({"a": "\u00e9", "b": "\n\/"})", 0, R"({"a":[L],"b":[L]})"},
        // An object cut short is closed with what it had.
        {R"({"a": 1, "b": 2)", 0, R"({"a":[L],"b":[L]})"},
        {R"({"a": 1, "b": "unterminated)", 0, R"({"a":[L],"b":[L]})"},
        {R"({"a":)", 0, R"({"a":[L]})"},
        // Nothing to reduce.
        {R"("text")", 1, ""},
        {"42", 1, ""},
        {"true", 1, ""},
        {"", 1, ""},
        {" \t\r\n", 1, ""},
        // Invalid or too deep.
        {"{{", 2, ""},
        {R"({"a": 1])", 2, ""},
        {"]", 2, ""},
        {R"({"a": "\x"})", 2, ""},
        {R"({"a": "\u12g4"})", 2, ""},
        {std::string(51, '['), 4, ""},
    };
    for (const auto& c : cases) {
        const Normalized n = normalize(c.json);
        EXPECT_EQ(n.result, c.result) << c.json;
        // For a non-zero result the expected text is empty, so nothing may have been appended
        // before the error was found.
        EXPECT_EQ(n.text, c.text) << c.json;
    }
}

TEST(JsonNormalizerTest, EndPointsAfterTheOutermostValue)
{
    const std::string object = R"({"a": {"b": 1}} trailing {"c": 2})";
    const Normalized n = normalize(object);
    EXPECT_EQ(n.result, 0U);
    EXPECT_EQ(n.text, R"({"a":[L]})");
    // The outer object takes 15 characters, so the offset is 15. The second object behind it is
    // not read.
    EXPECT_EQ(n.end, object.find(" trailing"));

    EXPECT_EQ(normalize("[1] x").end, 3U);
    EXPECT_EQ(normalize("42").end, 0U); // nothing reduced
    EXPECT_EQ(normalize("{{").end, 0U);
    const std::string open = R"({"a": 1)";
    // An object cut short has no closing brace to stop at, so the end is that of the text, here
    // offset 7.
    EXPECT_EQ(normalize(open).end, open.size());
}

TEST(JsonNormalizerTest, NestingLimit)
{
    // Fifty levels are the deepest accepted. Level 51 is refused whether or not the brackets are
    // closed, as the row of 51 opening brackets above shows.
    const std::string fifty = std::string(50, '[') + std::string(50, ']');
    EXPECT_EQ(normalize(fifty).result, 0U);
    EXPECT_EQ(normalize(std::string(51, '[') + std::string(51, ']')).result, 4U);
    // Depth is what counts, not how many containers there are.
    std::string many;
    for (int i = 0; i < 200; ++i) {
        many += "[1],";
    }
    // This makes 201 inner arrays side by side, yet the depth is only 2.
    EXPECT_EQ(normalize("[" + many + "[2]]").result, 0U);
}

TEST(JsonNormalizerTest, ScanTokens)
{
    const std::string json = R"({"a": [1, 2], "b": 'x'})";
    JsonNormalizer::TokenVector tokens;
    ASSERT_EQ(JsonNormalizer::scan(json.data(), json.data() + json.size(), tokens), 0U);
    // The loop below indexes the expected table by the token count, so a larger count has to end
    // the test here.
    ASSERT_EQ(tokens.size(), 7U);
    // Tokens come in text order, a container before its content. Strings start after their quote:
    // the key "a" opens at offset 1 but its token starts at 2 with length 1. Containers include
    // their brackets, so the array runs from offset 6 to 11 with length 6.
    const struct {
        std::size_t offset;
        std::int64_t length;
        std::int32_t size;
        std::uint8_t type;
    } expected[] = {
        {0, 23, 2, JsonNormalizer::TYPE_OBJECT},    {2, 1, 2, JsonNormalizer::TYPE_STRING},
        {6, 6, 2, JsonNormalizer::TYPE_ARRAY},      {7, 1, 0, JsonNormalizer::TYPE_PRIMITIVE},
        {10, 1, 0, JsonNormalizer::TYPE_PRIMITIVE}, {15, 1, 2, JsonNormalizer::TYPE_STRING},
        {20, 1, 0, JsonNormalizer::TYPE_STRING},
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].start - json.data(), static_cast<std::ptrdiff_t>(expected[i].offset))
            << i;
        EXPECT_EQ(tokens[i].length, expected[i].length) << i;
        EXPECT_EQ(tokens[i].size, expected[i].size) << i;
        EXPECT_EQ(tokens[i].type, expected[i].type) << i;
    }
}

TEST(JsonNormalizerTest, ScanStopsAtNulAndAtTheGivenEnd)
{
    JsonNormalizer::TokenVector tokens;
    EXPECT_EQ(JsonNormalizer::scan(nullptr, nullptr, tokens), 3U);

    // A NUL ends the text: what was open is incomplete up to it.
    const char withNul[] = "{\"a\":1\0,\"b\":2}";
    // The size minus one drops the terminator that the literal adds but keeps the NUL in the
    // middle, so only the content can stop the scan. Object, key and number make three tokens, and
    // the object covers the 6 characters before the NUL.
    ASSERT_EQ(JsonNormalizer::scan(withNul, withNul + sizeof(withNul) - 1, tokens), 1U);
    EXPECT_EQ(tokens.front().length, 6);
    EXPECT_EQ(tokens.size(), 3U);

    // The end given is the end, whatever follows in memory.
    const char longer[] = "{\"a\":1}";
    ASSERT_EQ(JsonNormalizer::scan(longer, longer + 4, tokens), 1U);
    // The end falls right after the key's closing quote. The vector is used again from the scan
    // before, so the front must be the new object and not the old one of length 6.
    EXPECT_EQ(tokens.front().length, 4);

    // A string that the end cuts is incomplete, even inside an escape.
    const char escape[] = "{\"a\\u12";
    EXPECT_EQ(JsonNormalizer::scan(escape, escape + sizeof(escape) - 1, tokens), 1U);
    EXPECT_EQ(JsonNormalizer::scan(escape, escape + 4, tokens), 1U);
}

TEST(JsonNormalizerTest, LargeDocumentsSpillToTheHeap)
{
    std::string json = "{";
    for (int i = 0; i < 100; ++i) {
        // Only the first member goes without a leading comma. With one object, 100 keys and 100
        // numbers the scan has to hold 201 tokens.
        json += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    json += "}";
    const Normalized n = normalize(json);
    ASSERT_EQ(n.result, 0U);
    std::string expected = "{";
    for (int i = 0; i < 100; ++i) {
        expected += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":[L]";
    }
    EXPECT_EQ(n.text, expected + "}");
}
